/*
 * Collects a run's invoices from the CSV import and from Stripe, each only when the run declares
 * that connector, with the CSV rows first and Stripe's appended after them. It then decides
 * whether the run may go on. With no usable source, or with a failed Stripe read and nothing else
 * to chase, the run stops. A failed or cut-off Stripe read beside other invoices is only logged
 * and handed on in the result.
 */
#include "jobs/invoice_chasing/chase_sources.h"

#include <algorithm>

#include <fmt/format.h>

#include "invoices/stored_invoices.h"
#include "jobs/invoice_chasing/chase_stripe.h"

namespace welkinor {

namespace {

bool declares(RunContext const& context, std::string_view connector)
{
    return std::find(context.connectors.begin(), context.connectors.end(), connector) != context.connectors.end();
}

}

boost::asio::awaitable<JobOutcome<ChaseInvoices>> gather_chase_invoices(RunContext& context, StripeReading reading)
{
    auto const with_csv = declares(context, "csv");
    auto const with_stripe = declares(context, "stripe");
    if (!with_csv && !with_stripe)
        co_return JobError::failed(std::string(no_invoice_connector_text));

    ChaseInvoices gathered;
    auto csv_rows = false;
    if (with_csv) {
        auto loaded = load_csv_invoices(*context.data);
        if (loaded.is_error())
            co_return JobError::failed(loaded.error().text);
        gathered.invoices = loaded.release_value();
        // Only CSV rows count here, because Stripe is judged by its status below. A declared but
        // empty CSV import with a connected Stripe account still lets the run go on.
        csv_rows = !gathered.invoices.empty();
    }

    if (with_stripe) {
        auto reading_stripe = read_stripe_for_chasing(context, reading);
        auto stripe = co_await std::move(reading_stripe);
        gathered.stripe = stripe.status;
        gathered.stripe_error = std::move(stripe.error);
        std::move(stripe.invoices.begin(), stripe.invoices.end(), std::back_inserter(gathered.invoices));
    }

    if (!csv_rows && gathered.stripe == StripeStatus::NotConnected)
        co_return JobError::failed(std::string(no_invoices_yet_text));
    if (gathered.stripe == StripeStatus::Failed && gathered.invoices.empty())
        co_return JobError::failed(fmt::format("Stripe: {}", *gathered.stripe_error));
    if (stripe_absence_unknown(gathered.stripe))
        run_log(context, LogLevel::Warn, fmt::format("Stripe could not be read: {}", *gathered.stripe_error));
    co_return gathered;
}

}
