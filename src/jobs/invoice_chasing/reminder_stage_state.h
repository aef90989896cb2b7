#pragma once

// Where each reminder of an invoice stands, read afresh from this job's approvals at every run:
// the stage keys tie the approvals to invoices across runs. Dry-run approvals never count, so a
// dry run drafts what a real run would.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include <date/tz.h>

#include "core/result.h"
#include "data/data_state.h"
#include "invoices/invoice.h"
#include "jobs/invoice_chasing/invoice_stages.h"

namespace welkinor {

// "invoice:{source}:{id}": names the invoice in items and in the chased list.
std::string invoice_key(Invoice const& invoice);
// "{invoice key}:stage:{k + 1}": what the reminder's approval carries as its stage key.
std::string invoice_stage_key(Invoice const& invoice, std::size_t stage_index);
inline constexpr std::string_view stage_key_marker = ":stage:";

// No reminder of this stage yet (or only one in a state the rule does not know).
struct NoReminder {
    bool operator==(NoReminder const&) const = default;
};
// The latest reminder is pending or being sent.
struct WaitingReminder {
    bool operator==(WaitingReminder const&) const = default;
};
// The latest reminder was sent, failed, skipped or expired, this many local days ago (0 when its
// time cannot be read).
struct SettledReminder {
    std::int64_t days_since { 0 };
    bool operator==(SettledReminder const&) const = default;
};
using StageState = std::variant<NoReminder, WaitingReminder, SettledReminder>;

// The latest non-dry-run approval of the job with the stage key, and its time: when it was sent,
// else decided, else created.
Result<StageState> last_stage_reminder(DataState& data, std::string_view job_id, CalendarDate today,
    date::time_zone const& zone, std::string_view stage_key);

// The local calendar date of an instant in the zone.
CalendarDate local_date(std::chrono::system_clock::time_point at, date::time_zone const& zone);

enum class ChaseAction {
    Drafted,
    Waiting,
    NotYet,
    Done,
    NoEmail,
};
// "drafted", "waiting", "not-yet", "done", "no-email".
std::string_view chase_action_word(ChaseAction action);

// What the stages of one invoice call for: the stage that is due, or the action when none is.
struct DueStage {
    std::size_t index { 0 };
};
using StageDecision = std::variant<DueStage, ChaseAction>;

// Walks the stages from the first: a settled stage opens the next; a waiting one stops the walk;
// a stage without a reminder is due once the invoice is overdue by its day count and, after the
// first, the previous reminder is as many days old as the gap between the two day counts. A stage
// is never skipped.
StageDecision decide_stage(
    InvoiceStages const& stages, std::span<StageState const> states, std::int64_t days_overdue);

}
