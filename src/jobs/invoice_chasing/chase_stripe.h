#pragma once

// The connected Stripe account as the chasing run sees it: not connected, read, failed with its
// text, or cut off at the page limit. A cut-off list still gives its invoices, but the run may not
// conclude anything from an invoice's absence from it.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <date/tz.h>

#include "invoices/invoice.h"
#include "jobs/invoice_chasing/chased_list.h"
#include "jobs/run_context.h"

namespace welkinor {

inline constexpr std::string_view stripe_cut_off_text
    = "Stripe has more open invoices than Welkinor reads in one go, so the list was cut off";

// What reading Stripe needs beyond the run context: the zone of its due dates and the time limit
// of one page.
struct StripeReading {
    date::time_zone const* zone { nullptr };
    std::chrono::milliseconds page_time_limit = std::chrono::seconds(30);
};

struct StripeForChasing {
    StripeStatus status { StripeStatus::NotConnected };
    // Why, when the status is Failed or CutOff.
    std::optional<std::string> error;
    std::vector<Invoice> invoices;
};

boost::asio::awaitable<StripeForChasing> read_stripe_for_chasing(RunContext& context, StripeReading reading);

}
