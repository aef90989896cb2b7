/*
 * Manages the single Stripe connection on top of the general connections table and the credential
 * store. stripe_connection_key finds the first Stripe row and pairs its stored key with the API
 * base for fetches. connect_stripe refuses if a Stripe row that still has its key exists.
 * Otherwise it checks the pasted key's form, proves the key with a full fetch of open invoices,
 * and only then adds the row and removes keyless leftovers. stripe_connect runs it on the
 * application's runtime and local time zone.
 */
#include "invoices/stripe_connection.h"

#include <algorithm>

#include "core/text.h"
#include "core/time.h"
#include "data/connections.h"
#include "data/settings.h"
#include "invoices/stripe_key.h"

namespace welkinor {

namespace {

bool is_stripe(ConnectionRow const& row) { return row.kind == stripe_connection_kind; }

std::string config_json(StripeKeyCheck check)
{
    json::OrderedJson config = json::OrderedJson::object();
    // Only the mode and whether the key is restricted are stored as configuration; the key itself
    // goes to add_connection as the secret.
    config["mode"] = stripe_mode_word(check.mode);
    config["restricted"] = check.kind == StripeKeyKind::Restricted;
    return json::dump(config);
}

}

std::string stripe_base_url(DataState& data)
{
    auto const stored = data.db.with([](Database& db) { return get_setting(db, stripe_base_setting); });
    // A read error is treated like an absent setting, so the default base is used instead of
    // failing.
    if (stored.is_error() || !stored.value())
        return std::string(stripe_default_base);
    return *stored.value();
}

Result<std::optional<StripeAccess>> stripe_connection_key(DataState& data)
{
    auto const rows = TRY(load_connections(data));
    auto const stripe = std::find_if(rows.begin(), rows.end(), is_stripe);
    if (stripe == rows.end())
        return std::optional<StripeAccess>();
    auto secret = TRY(connection_secret(data, stripe->id));
    // A Stripe row without a key is an error rather than none, so callers can tell "not connected"
    // apart from "connect again".
    if (!secret)
        return Error { std::string(stripe_key_missing_text) };
    return std::optional<StripeAccess>(StripeAccess { std::move(*secret), stripe_base_url(data) });
}

asio::awaitable<Result<json::OrderedJson>> connect_stripe(
    StripeNetwork network, std::shared_ptr<DataState> data, std::string key)
{
    auto const rows = CO_TRY(load_connections(*data));
    // A row whose key never reached the credential store (the program ended while storing it)
    // only says "connect Stripe again": it gives way to the new connection instead of blocking it.
    std::vector<ConnectionIdentity> keyless;
    for (auto const& row : rows) {
        if (!is_stripe(row))
            continue;
        // Any Stripe row that still has its key blocks the new connection, and the loop stops at
        // the first such row.
        auto const secret = CO_TRY(connection_secret(*data, row.id));
        if (secret)
            co_return Error { std::string(stripe_already_connected_text) };
        keyless.push_back(identity_of(row));
    }
    auto base = stripe_base_url(*data);

    // Trimmed once and used for the check, the fetch and the stored secret, so whitespace around a
    // pasted key is neither sent nor kept.
    std::string const trimmed(text::trim(key));
    auto const check = CO_TRY(check_stripe_key(trimmed));

    while (!base.empty() && base.back() == '/')
        base.pop_back();
    auto fetching = fetch_stripe_open_invoices(network, StripeAccess { trimmed, base });
    auto fetched = co_await std::move(fetching);
    // A failed fetch ends the connect here, before anything is written.
    auto const list = CO_TRY(std::move(fetched));

    json::OrderedJson warning = nullptr;
    if (check.kind == StripeKeyKind::FullSecret)
        warning = stripe_full_secret_key_warning;
    // The test-mode name lets a test account be told apart from a live one in the connection list.
    auto const name = check.mode == StripeMode::Test ? "Stripe (test mode)" : "Stripe";
    auto const id = CO_TRY(add_connection(*data, stripe_connection_kind, name, config_json(check), trimmed));
    // Removed only once the new one stands, so a failed connect leaves the connections as they were;
    // and only while each is still the row read: one removed meanwhile may have given its id to
    // another connection.
    for (auto const& old : keyless)
        CO_TRY(remove_connection_and_roles(*data, old));

    json::OrderedJson reply_check = json::OrderedJson::object();
    reply_check["mode"] = stripe_mode_word(check.mode);
    reply_check["restricted"] = check.kind == StripeKeyKind::Restricted;
    // openInvoices counts every invoice the proving fetch received, up to the page limit.
    reply_check["openInvoices"] = list.invoices.size();
    reply_check["warning"] = std::move(warning);
    json::OrderedJson reply = json::OrderedJson::object();
    reply["id"] = id;
    reply["check"] = std::move(reply_check);
    co_return reply;
}

asio::awaitable<Result<json::OrderedJson>> stripe_connect(
    AppHandle& app, std::shared_ptr<DataState> data, std::string key)
{
    auto const zone = CO_TRY(time::choose_time_zone_from_environment());
    auto connecting = connect_stripe(StripeNetwork { app.runtime(), zone.zone }, std::move(data), std::move(key));
    auto connected = co_await std::move(connecting);
    co_return connected;
}

}
