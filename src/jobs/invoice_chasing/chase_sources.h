#pragma once

// Where a chasing run's invoices come from: the imported CSV rows and the connected Stripe
// account, each only when the job declares its connector. A Stripe list cut off at its page
// limit counts as a failed read: the invoices beyond the limit were never seen, so none of the
// account's reminders may be withdrawn and none of its invoices counted as paid.

#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "invoices/invoice.h"
#include "jobs/invoice_chasing/chase_stripe.h"
#include "jobs/invoice_chasing/chased_list.h"
#include "jobs/run_context.h"

namespace welkinor {

// Why the run stops without chasing anything; the run fails with exactly these texts.
inline constexpr std::string_view no_invoice_connector_text = "this job did not declare an invoice connector";
inline constexpr std::string_view no_invoices_yet_text = "No invoices yet. Connect Stripe or import a CSV under Invoices.";

struct ChaseInvoices {
    // The CSV invoices first (by due date, then number), then Stripe's in the order fetched.
    std::vector<Invoice> invoices;
    StripeStatus stripe { StripeStatus::NotConnected };
    // Why, when `stripe` is Failed or CutOff.
    std::optional<std::string> stripe_error;
};

// Reads the declared sources. A Stripe failure with other invoices at hand is written to the
// run's log and returned in the result; with no invoice at all it fails the run.
boost::asio::awaitable<JobOutcome<ChaseInvoices>> gather_chase_invoices(RunContext& context, StripeReading stripe);

}
