#pragma once

// Reminders that wait for the person while their invoice is no longer overdue are withdrawn
// (skipped, decided by "welkinor"): the invoice was paid, or its Stripe account was disconnected.
// Reminders of a Stripe invoice are left alone when Stripe could not be read, or not in full,
// this run: their invoices may not have been looked at.

#include <cstdint>
#include <set>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "jobs/invoice_chasing/chased_list.h"
#include "jobs/run_context.h"

namespace welkinor {

struct Withdrawn {
    std::int64_t paid { 0 };
    std::int64_t stripe_disconnected { 0 };
};

// Looks at the 1000 newest pending, non-dry-run approvals of the job. Only a failure to list them
// fails; a withdrawal the queue refuses is passed over.
boost::asio::awaitable<JobOutcome<Withdrawn>> withdraw_reminders(
    RunContext& context, std::set<std::string> overdue_keys, StripeStatus stripe);

}
