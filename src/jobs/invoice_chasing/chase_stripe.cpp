/*
 * Turns the stored Stripe key and one fetch of open invoices into a status for the chasing run. No
 * key means NotConnected. A key or fetch error means Failed, with its text and no invoices. A list
 * cut at the page limit still hands its invoices on, marked CutOff.
 */
#include "jobs/invoice_chasing/chase_stripe.h"

#include "invoices/stripe_connection.h"
#include "invoices/stripe_fetch.h"

namespace welkinor {

boost::asio::awaitable<StripeForChasing> read_stripe_for_chasing(RunContext& context, StripeReading reading)
{
    auto access = stripe_connection_key(*context.data);
    if (access.is_error())
        co_return StripeForChasing { StripeStatus::Failed, access.error().text, {} };
    // An absent key is not an error; the default-built result is NotConnected with no invoices.
    if (!access.value())
        co_return StripeForChasing {};
    StripeNetwork network { context.network->runtime, reading.zone, reading.page_time_limit, context.network->http };
    auto fetching = fetch_stripe_open_invoices(network, *access.value());
    auto fetched = co_await std::move(fetching);
    if (fetched.is_error())
        co_return StripeForChasing { StripeStatus::Failed, fetched.error().text, {} };
    auto list = fetched.release_value();
    if (list.end == StripeListEnd::CutAtPageLimit)
        co_return StripeForChasing { StripeStatus::CutOff, std::string(stripe_cut_off_text), std::move(list.invoices) };
    co_return StripeForChasing { StripeStatus::Read, std::nullopt, std::move(list.invoices) };
}

}
