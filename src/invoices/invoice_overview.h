#pragma once

// What the Invoices card shows, read afresh on each call: the Stripe connection and whether its
// invoices could be read, the CSV counts, every overdue invoice of both sources (most days
// overdue first) and the overdue amounts per currency. It changes nothing. A Stripe failure
// never fails the overview: its text becomes "stripeError" and the CSV part stands.

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "core/app_handle.h"
#include "core/json.h"
#include "core/result.h"
#include "core/time.h"
#include "data/data_state.h"
#include "invoices/stripe_fetch.h"

namespace welkinor {

// {"stripeId","stripeName","stripeError","csvCount","csvOpen","overdue","totals"}; today is the
// local date in the network's zone, read from `clock` once both sources are read.
asio::awaitable<Result<json::OrderedJson>> read_invoices_overview(
    StripeNetwork network, std::shared_ptr<DataState> data, std::shared_ptr<time::Clock const> clock);

// The command body, on the application's runtime, the system clock and the local time zone.
asio::awaitable<Result<json::OrderedJson>> invoices_overview(AppHandle& app, std::shared_ptr<DataState> data);

}
