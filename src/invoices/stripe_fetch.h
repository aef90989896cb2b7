#pragma once

// The open invoices of one Stripe account, read live: GET {base}/v1/invoices page after page,
// at most 20 pages of 100, each request under its own time limit. Nothing is kept between
// fetches; a failure on any page drops what earlier pages gave and returns only its text.
// The key travels only in the Authorization header and never appears in a failure text.

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <date/tz.h>

#include "core/http_client.h"
#include "core/result.h"
#include "core/runtime.h"
#include "invoices/invoice.h"

namespace welkinor {

inline constexpr std::string_view stripe_default_base = "https://api.stripe.com";
inline constexpr int stripe_max_pages = 20;
inline constexpr int stripe_page_size = 100;

inline constexpr std::string_view stripe_timeout_text = "Stripe did not answer in time";
inline constexpr std::string_view stripe_unreachable_text = "could not reach Stripe";
inline constexpr std::string_view stripe_refused_key_text
    = "Stripe refused the key. Check that you copied all of it and that it was not deleted.";
inline constexpr std::string_view stripe_forbidden_text
    = "This key may not read invoices and customers. Give it Invoices: Read and Customers: Read.";
inline constexpr std::string_view stripe_slow_down_text
    = "Stripe asked Welkinor to slow down; the next run tries again.";
inline constexpr std::string_view stripe_plain_http_text
    = "Welkinor sends the Stripe key only over https; a plain http address is allowed only on this computer.";

// What a fetch is given: the key and the API base it is sent to.
struct StripeAccess {
    std::string key;
    std::string base;
};

// What a fetch runs on. Tests shorten the limit and pin the zone.
struct StripeNetwork {
    Runtime& runtime;
    // The zone whose calendar dates the due moments are taken in.
    date::time_zone const* zone;
    std::chrono::milliseconds page_time_limit = std::chrono::seconds(30);
    // Test binaries only: trust anchors of a local HTTPS server.
    HttpClientOptions http {};
    // A page holds at most 100 invoices with their customers expanded: a few megabytes at most.
    std::size_t page_answer_limit = 16 * 1024 * 1024;
};

enum class StripeListEnd {
    // Stripe said there was no more.
    Complete,
    // The page limit was reached while Stripe still had more: invoices beyond it are unknown, so
    // nobody may conclude from their absence that they were paid.
    CutAtPageLimit,
};

struct StripeInvoiceList {
    // Every invoice received, in Stripe's order, whatever its status, amount or due date.
    std::vector<Invoice> invoices;
    StripeListEnd end { StripeListEnd::Complete };
};

asio::awaitable<Result<StripeInvoiceList>> fetch_stripe_open_invoices(StripeNetwork network, StripeAccess access);

// The address of one list request: the base followed directly by "/v1/invoices" and the query.
std::string stripe_list_url(std::string_view base, std::optional<std::string_view> starting_after);

// A plain http base is refused unless it names this computer (127.0.0.0/8, ::1, localhost).
Result<void> check_stripe_base(std::string_view base);

}
