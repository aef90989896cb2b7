#pragma once

// The invoice chasing job: once a run it looks at the open invoices, withdraws waiting reminders
// of invoices that are no longer overdue, drafts at most ten due reminders into the approval
// queue, most overdue first, records one item per overdue invoice and writes a digest.

#include <chrono>
#include <memory>

#include <date/tz.h>

#include "core/time.h"
#include "jobs/job_runner.h"

namespace welkinor {

inline constexpr std::size_t max_reminders_per_run = 10;

// Where the run's "today" comes from, and how long one Stripe page may take. The product uses
// the system clock and the zone chosen from TZ; tests pin both.
struct InvoiceChasingOptions {
    std::shared_ptr<time::Clock const> clock = std::make_shared<time::SystemClock>();
    // None: chosen from the environment when the run starts.
    date::time_zone const* zone { nullptr };
    std::chrono::milliseconds stripe_page_time_limit = std::chrono::seconds(30);
};

std::shared_ptr<JobRunner> new_invoice_chasing_runner(InvoiceChasingOptions options = {});

}
