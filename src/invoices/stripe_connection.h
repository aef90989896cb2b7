#pragma once

// The one Stripe connection: a `connections` row of kind "stripe" whose secret, the key, lives
// only in the credential store. `stripe_connect` checks the pasted key, proves it with one full
// fetch and only then stores the row; the general `delete_connection` removes it with its key.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/app_handle.h"
#include "core/json.h"
#include "core/result.h"
#include "data/data_state.h"
#include "invoices/stripe_fetch.h"

namespace welkinor {

inline constexpr std::string_view stripe_connection_kind = "stripe";
inline constexpr std::string_view stripe_base_setting = "stripe.base";
inline constexpr std::string_view stripe_already_connected_text
    = "A Stripe account is already connected. Remove it first.";
inline constexpr std::string_view stripe_key_missing_text
    = "the Stripe key is missing from the keychain: connect Stripe again";

// The setting `stripe.base` as stored, else (absent or unreadable) Stripe's own API origin.
std::string stripe_base_url(DataState& data);

// The key of the first Stripe connection with the API base; none when no Stripe connection exists.
Result<std::optional<StripeAccess>> stripe_connection_key(DataState& data);

// {"id", "check": {"mode", "restricted", "openInvoices", "warning"}}.
asio::awaitable<Result<json::OrderedJson>> connect_stripe(
    StripeNetwork network, std::shared_ptr<DataState> data, std::string key);

// The command body, on the application's runtime and local time zone.
asio::awaitable<Result<json::OrderedJson>> stripe_connect(
    AppHandle& app, std::shared_ptr<DataState> data, std::string key);

}
