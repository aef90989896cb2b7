#pragma once

// One reminder, from the strong model's draft to the approval queue: the draft is checked, a
// draft that breaks a rule is replaced by the stage's standard wording, the facts are filled in by
// the program, and the email is proposed with the stage key that keeps it from going out twice.

#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "data/connections.h"
#include "invoices/invoice.h"
#include "jobs/run_context.h"

namespace welkinor {

// What a reminder needs of the job's mailbox: where it is sent from and whose name signs it.
struct ReminderSender {
    ConnectionIdentity mailbox;
    std::optional<std::string> display_name;
};

struct ReminderRequest {
    Invoice invoice;
    std::size_t stage_index { 0 };
    std::string stage_name;
    std::int64_t days_overdue { 0 };
    // The invoice's address as stored, already accepted as an address.
    std::string to;
    ReminderSender sender;
    std::string system_text;
};

// Succeeds once the proposal is stored; the AI request's or the proposal's failure is passed on
// unchanged.
boost::asio::awaitable<JobOutcome<std::monostate>> draft_reminder(RunContext& context, ReminderRequest request);

}
