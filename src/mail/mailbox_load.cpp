#include "mail/mailbox_load.h"

#include <algorithm>

#include "data/connections.h"
#include "mail/microsoft_client_id.h"
#include "mail/microsoft_tokens.h"

namespace welkinor {

namespace {

// A mailbox as stored, and for a Microsoft one what the refresh needs: the authority, the client
// id and the row as it was read, so that a rotated token lands only in the same connection.
struct StoredMailbox {
    Mailbox mailbox;
    ConnectionRow row;
    std::string client_id;
    std::string authority;
};

// Everything before the network: the row, its config, its stored secret. Blocks on the database
// lock and the credential store.
Result<StoredMailbox> read_stored_mailbox(DataState& data, std::optional<std::int64_t> id, std::string const& default_authority)
{
    auto const rows = TRY(load_connections(data));
    auto const row = std::find_if(rows.begin(), rows.end(), [&](ConnectionRow const& candidate) {
        return candidate.kind == "mail" && (!id || candidate.id == *id);
    });
    if (row == rows.end()) {
        if (id)
            return Error::format("mailbox #{} is not connected any more", *id);
        return Error { "No mailbox is connected yet. Add one under Your mail." };
    }

    auto config = read_mail_config(row->config_json);
    if (config.is_error())
        return Error::format("the saved mailbox settings are damaged ({})", config.error().text);

    StoredMailbox stored { Mailbox { row->id, config.release_value(), {} }, *row, {}, {} };
    bool const microsoft = stored.mailbox.config.auth == MailAuth::Microsoft;
    if (microsoft) {
        auto client_id = ms_client_id(data);
        if (!client_id)
            return Error { "this copy of Welkinor has no Microsoft sign-in built in" };
        stored.client_id = std::move(*client_id);
    }

    auto secret = TRY(connection_secret(data, stored.mailbox.id));
    if (!secret) {
        if (microsoft)
            return Error { "the Microsoft sign-in is missing from the keychain: remove the mailbox and sign in again" };
        return Error { "the mailbox password is missing from the keychain: connect the mailbox again" };
    }
    stored.mailbox.secret = std::move(*secret);
    if (microsoft)
        stored.authority = ms_authority(data, default_authority);
    return stored;
}

// Same id, kind, settings, secret entry and creation time: the connection was neither removed nor
// replaced (ids of removed rows can be given out again) since the load read it.
bool same_connection(ConnectionRow const& a, ConnectionRow const& b)
{
    return a.id == b.id && a.kind == b.kind && a.config_json == b.config_json && a.secret_ref == b.secret_ref
        && a.created_at == b.created_at;
}

// Writes the rotated refresh token into the connection's entry, but only while the connection is
// still the one whose token was exchanged.
Result<void> store_rotated_token(DataState& data, ConnectionRow const& read, std::string const& token)
{
    auto const rows = TRY(load_connections(data));
    auto const row = std::find_if(
        rows.begin(), rows.end(), [&](ConnectionRow const& candidate) { return candidate.id == read.id; });
    if (row == rows.end() || !same_connection(*row, read))
        return Error { "that connection no longer exists" };
    auto const entry = row->secret_ref.value_or(connection_entry_name(row->id));
    TRY(data.secrets->set(entry, token));
    return data.db.with([&](Database& database) { return set_connection_secret_ref(database, row->id, entry); });
}

}

asio::awaitable<Result<Mailbox>> load_mailbox(
    Runtime& runtime, std::shared_ptr<DataState> data, std::optional<std::int64_t> id, MailboxLoadOptions options)
{
    // Named first: g++ 12 destroys the temporaries of an awaited full-expression twice.
    auto reading = run_blocking(runtime, [data, id, fallback = options.endpoints.default_authority] {
        return read_stored_mailbox(*data, id, fallback);
    });
    auto read = co_await std::move(reading);
    if (read.is_error())
        co_return read.release_error();
    auto stored = read.release_value();
    if (stored.mailbox.config.auth == MailAuth::Password)
        co_return std::move(stored.mailbox);

    // The secret of a Microsoft mailbox is a refresh token; every load exchanges it afresh.
    auto refreshing = ms_token_request(runtime, stored.authority,
        {
            { "client_id", stored.client_id },
            { "grant_type", "refresh_token" },
            { "refresh_token", stored.mailbox.secret },
            { "scope", ms_scope_list(options.endpoints) },
        },
        options.token);
    auto tokens = co_await std::move(refreshing);
    if (tokens.is_error())
        co_return Error { mail_error_display(tokens.error()) };

    auto const& rotated = tokens.value().refresh_token;
    if (rotated && *rotated != stored.mailbox.secret) {
        auto writing = run_blocking(runtime, [data, row = stored.row, token = *rotated] {
            return store_rotated_token(*data, row, token);
        });
        auto written = co_await std::move(writing);
        if (written.is_error())
            co_return written.release_error();
    }
    stored.mailbox.secret = std::move(tokens.value().access_token);
    co_return std::move(stored.mailbox);
}

asio::awaitable<Result<Mailbox>> load_mailbox(
    Runtime& runtime, std::shared_ptr<DataState> data, std::optional<std::int64_t> id)
{
    return load_mailbox(runtime, std::move(data), id, MailboxLoadOptions {});
}

}
