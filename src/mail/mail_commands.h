#pragma once

// The mail card's commands: the list of connected mailboxes, adding one with an app password, and
// the test of a stored one.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/app_handle.h"
#include "core/json.h"
#include "core/result.h"
#include "data/connections.h"
#include "data/data_state.h"
#include "mail/mail_config.h"
#include "mail/mailbox_test.h"

namespace welkinor {

// The `mailbox` argument of mail_add, as the person entered it.
struct NewMailbox {
    std::string preset;
    std::string email;
    std::string password;
    std::optional<std::string> display_name;
    std::optional<std::string> username;
    // Used only when the preset has no server of its own.
    std::optional<MailServer> imap;
    std::optional<MailServer> smtp;
};

// {preset, email, password, displayName, username, imap, smtp}; the last four may be null or missing.
Result<NewMailbox> read_new_mailbox(json::Json const& value);

// Trimmed, then each CR and each LF replaced by a space. Absent stays absent.
std::optional<std::string> trim_one_line(std::optional<std::string_view> text);

// A new mailbox after every check that needs no server: the config to store and the password.
struct CheckedMailbox {
    MailConfig config;
    std::string password;
};

// The entries cleaned and checked against their preset, in the order the person should fix them;
// every error is the sentence the page shows.
Result<CheckedMailbox> check_new_mailbox(NewMailbox const& entered);

// A connected mailbox as stored.
struct ConnectedMailbox {
    ConnectionIdentity connection;
    MailConfig config;
};

// The connected mailbox with this address (ASCII letter case ignored; rows that do not read are
// skipped); none when there is none. Blocks on the database.
Result<std::optional<ConnectedMailbox>> connected_mailbox(DataState& data, std::string_view email);

// Stores a new password or sign-in under the mailbox's own id, only while the row is still that
// connection; a mailbox removed meanwhile is named in the error. Blocks on the database and the
// credential store.
Result<void> store_secret_again(DataState& data, ConnectedMailbox const& mailbox, std::string_view secret);

// Refuses an address already connected (ASCII letter case ignored; unreadable rows skipped), then
// adds the connection of kind `mail` with the password only in the credential store. Blocks on
// the database and the credential store. Returns the new id.
Result<std::int64_t> store_new_mailbox(DataState& data, CheckedMailbox const& mailbox);
// The same for any new mail connection: "{address} is already connected. " followed by `remedy`.
Result<std::int64_t> store_mail_connection(
    DataState& data, MailConfig const& config, std::string_view secret, std::string_view remedy);

// The command body: [{"id","email","preset","imapHost","smtpHost"}] of every readable mail connection.
Result<json::OrderedJson> mail_list(DataState& data);

// Checks the entries, tests the mailbox, refuses an address already connected, then stores it.
// Nothing is stored unless the test passed. Replies {"id","report"}. An address already connected
// as a password mailbox is instead signed in with the typed password and its stored settings (the
// typed servers are ignored), and on success the password replaces the stored one under the same
// connection; the reply then adds "reconnected": true. A failed sign-in changes nothing. An
// address connected through Sign in with Microsoft is refused at once: it has no password.
asio::awaitable<Result<json::OrderedJson>> add_mailbox(
    Runtime& runtime, std::shared_ptr<DataState> data, NewMailbox entered, MailboxTestOptions options);
// Loads the stored mailbox and tests it; replies the report. Changes nothing.
asio::awaitable<Result<json::OrderedJson>> test_stored_mailbox(
    Runtime& runtime, std::shared_ptr<DataState> data, std::int64_t id, MailboxTestOptions options);

// The command bodies: the above with the product's limits (and the test host's trust anchors,
// when it handed any over).
asio::awaitable<Result<json::OrderedJson>> mail_add(AppHandle& app, std::shared_ptr<DataState> data, NewMailbox mailbox);
asio::awaitable<Result<json::OrderedJson>> mail_test(AppHandle& app, std::shared_ptr<DataState> data, std::int64_t id);

}
