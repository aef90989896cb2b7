#include "mail/mailbox_load.h"

#include <algorithm>

#include "data/connections.h"
#include "mail/microsoft_client_id.h"

namespace welkinor {

namespace {

// Everything before the network: the row, its config, its stored secret. Blocks on the database
// lock and the credential store.
Result<Mailbox> read_stored_mailbox(DataState& data, std::optional<std::int64_t> id)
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

    Mailbox mailbox { row->id, config.release_value(), {} };
    if (mailbox.config.auth == MailAuth::Microsoft && !ms_client_id(data))
        return Error { "this copy of Welkinor has no Microsoft sign-in built in" };

    auto secret = TRY(connection_secret(data, mailbox.id));
    if (!secret) {
        if (mailbox.config.auth == MailAuth::Microsoft)
            return Error { "the Microsoft sign-in is missing from the keychain: remove the mailbox and sign in again" };
        return Error { "the mailbox password is missing from the keychain: connect the mailbox again" };
    }
    mailbox.secret = std::move(*secret);
    return mailbox;
}

}

asio::awaitable<Result<Mailbox>> load_mailbox(
    Runtime& runtime, std::shared_ptr<DataState> data, std::optional<std::int64_t> id)
{
    // Named first: g++ 12 destroys the temporaries of an awaited full-expression twice.
    auto reading = run_blocking(runtime, [data, id] { return read_stored_mailbox(*data, id); });
    auto stored = co_await std::move(reading);
    if (stored.is_error() || stored.value().config.auth == MailAuth::Password)
        co_return stored;
    // The secret of a Microsoft mailbox is a refresh token; exchanging it for an access token is
    // not part of this version, and nothing adds such a mailbox yet.
    co_return Error { "Sign in with Microsoft is not part of this version of Welkinor yet." };
}

}
