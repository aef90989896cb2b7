#pragma once

// What a chasing run tells the person: one line per overdue invoice it handled, the item each
// line becomes, the digest text, its short form for phones, and the run's summary.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "invoices/invoice.h"
#include "jobs/invoice_chasing/chased_list.h"
#include "jobs/invoice_chasing/reminder_stage_state.h"

namespace welkinor {

struct ChaseLine {
    std::string number;
    // The money text.
    std::string amount;
    ChaseAction action { ChaseAction::NotYet };
    std::optional<std::string> customer_name;
    std::int64_t days_overdue { 0 };
    // Only when a reminder was drafted this run.
    std::optional<std::string> stage;
};

ChaseLine start_chase_line(Invoice const& invoice, std::int64_t days_overdue);

// {"action","amount","customer","daysOverdue","number","stage"}.
json::Json chase_item(ChaseLine const& line);

struct ChaseCounts {
    std::int64_t drafted { 0 };
    std::int64_t paid_since { 0 };
    std::int64_t withdrawn_paid { 0 };
    std::int64_t withdrawn_stripe_disconnected { 0 };
};

// `overdue` in the order the sources gave them (the totals follow that order), `lines` in the
// order they were handled. A currency total beyond the 64-bit range is written as such.
// The Stripe note: why Stripe could not be read, and whether its first pages were still chased.
struct StripeNote {
    StripeStatus status { StripeStatus::NotConnected };
    std::optional<std::string> error;
};
std::string chase_digest_text(std::span<Invoice const> overdue, std::span<ChaseLine const> lines,
    ChaseCounts const& counts, StripeNote const& stripe);

// "{} overdue, {} to approve, {} paid since chasing"
std::string chase_digest_short_text(std::size_t overdue, ChaseCounts const& counts);

// "{} overdue, {} reminder(s) drafted" and the paid and withdrawn counts that are not 0.
std::string chase_summary(std::size_t overdue, ChaseCounts const& counts);

}
