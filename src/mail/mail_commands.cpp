/*
 * Runs the mail card's commands: listing the connected mailboxes, adding one with an app password,
 * and testing a stored one. Adding first looks the address up among the stored connections. A
 * known password mailbox is then signed in again, and its password is rewritten only if that test
 * passes. A new address is checked against its preset with no server contact, tested against its
 * servers, and only then stored. Database and credential-store work runs through run_blocking,
 * while the server tests are awaited coroutines.
 */
#include "mail/mail_commands.h"

#include <algorithm>

#include "core/text.h"
#include "data/connections.h"
#include "mail/mail_presets.h"
#include "mail/mail_trust.h"
#include "mail/mailbox_error.h"
#include "mail/mailbox_load.h"
#include "mail/mailbox_report.h"
#include "mail/sendable_address.h"

namespace welkinor {

namespace {

// Only a server on the person's own computer may be reached without TLS.
bool is_local_host(std::string_view host)
{
    return host == "localhost" || host == "127.0.0.1" || host == "::1" || host == "[::1]";
}

// The host is trimmed before both checks, so a host of only spaces counts as missing. A port of 0
// counts as not filled in. `label` names the server in the sentence the page shows.
Result<void> check_server(MailServer const& server, std::string_view label)
{
    if (text::trim(server.host).empty() || server.port == 0)
        return Error::format("Fill in the {} server and port.", label);
    // Plain security passes only when the trimmed host is one of the loopback spellings; TLS and
    // STARTTLS pass for any host.
    if (server.security == Security::Plain && !is_local_host(text::trim(server.host)))
        return Error::format(
            "The {} server must use TLS or STARTTLS: Welkinor never sends your password unencrypted over the network.",
            label);
    return ok();
}

// The stored config keeps the trimmed host, the same spelling check_server judged.
MailServer with_trimmed_host(MailServer server)
{
    server.host = std::string(text::trim(server.host));
    return server;
}

// Removes only the ASCII space; tabs and other whitespace stay.
std::string without_spaces(std::string_view text)
{
    std::string out(text);
    std::erase(out, ' ');
    return out;
}

// Default test options, with the TLS setting replaced only when the app state holds a MailTrust.
MailboxTestOptions product_test_options(AppHandle& app)
{
    MailboxTestOptions options;
    if (auto const trust = app.state().find<MailTrust>())
        options.tls = trust->tls;
    return options;
}

// Lowercases ASCII letters on both sides; other bytes must match exactly.
bool same_address(std::string_view a, std::string_view b) { return text::ascii_lower(a) == text::ascii_lower(b); }

// A Microsoft mailbox has no password to change, and removing it would withdraw the emails
// waiting to go out from it: a new sign-in is what renews it.
Error password_for_microsoft_mailbox(std::string_view address)
{
    return Error::format("{} is connected through Sign in with Microsoft, which needs no password. To renew its "
                         "sign-in, sign in with Microsoft again under Your mail.",
        address);
}

// The password as the mailbox signs in with it; empty when none was typed.
std::string cleaned_password(std::string_view preset, std::string_view typed)
{
    // For example, a Gmail password " abcd efgh ijkl mnop " becomes "abcdefghijklmnop". Other
    // presets keep their inner spaces and lose only the outer ones.
    std::string password(text::trim(typed));
    // The Gmail steps tell the person that the spaces Google shows between the groups don't matter.
    if (preset == "gmail")
        password = without_spaces(password);
    return password;
}

// Signs in with the typed password and the stored settings, and only on success keeps the
// password for the same connection: a new or lost password costs neither the server settings nor
// the emails waiting to go out from the mailbox.
asio::awaitable<Result<json::OrderedJson>> reconnect_mailbox(Runtime& runtime, std::shared_ptr<DataState> data,
    ConnectedMailbox stored, std::string typed, MailboxTestOptions options)
{
    // Cleaned by the stored preset, not by anything typed now.
    auto password = cleaned_password(stored.config.preset, typed);
    if (password.empty())
        co_return Error { "Paste the app password first." };
    // Uses the stored id, config and creation time, so the typed servers play no part and the test
    // concerns the existing connection.
    auto testing = test_mailbox(runtime, Mailbox { stored.connection.id, stored.config, password, stored.connection.created_at }, options);
    auto tested = co_await std::move(testing);
    if (tested.is_error())
        co_return to_error(tested.error());
    // Reached only after a passing test, so a wrong password leaves the stored secret untouched.
    // The lambda owns copies of `stored` and the password because it runs on the blocking pool.
    auto writing = run_blocking(runtime, [data, stored, password = std::move(password)] {
        return store_secret_again(*data, stored, password);
    });
    auto written = co_await std::move(writing);
    if (written.is_error())
        co_return written.release_error();
    // MailboxAdded::Again is what adds "reconnected": true to the reply.
    co_return mail_add_result_json(stored.connection.id, tested.value(), MailboxAdded::Again);
}

// The returned reader writes into `out` by reference, so `out` must outlive every use of the
// lambda. In read_new_mailbox, `out` is a member of the local mailbox, which is still alive when
// record.read runs the lambda.
std::function<Result<void>(json::Record const&)> optional_server_into(std::optional<MailServer>& out)
{
    return [&out](json::Record const& member) -> Result<void> {
        out = TRY(read_mail_server(member));
        return ok();
    };
}

}

Result<NewMailbox> read_new_mailbox(json::Json const& value)
{
    NewMailbox mailbox;
    json::Record record(value);
    // preset, email and password are required; the other four may be missing.
    record.field("preset", mailbox.preset)
        .field("email", mailbox.email)
        .field("password", mailbox.password)
        .optional("displayName", mailbox.display_name)
        .optional("username", mailbox.username)
        .custom("imap", optional_server_into(mailbox.imap), json::Presence::Optional)
        .custom("smtp", optional_server_into(mailbox.smtp), json::Presence::Optional);
    // Any read error is reported under the name "struct NewMailbox".
    TRY(record.read("struct NewMailbox"));
    return mailbox;
}

std::optional<std::string> trim_one_line(std::optional<std::string_view> text)
{
    if (!text)
        return std::nullopt;
    std::string out(text::trim(*text));
    // Each CR or LF byte becomes one space with no collapsing, so "Ann\r\nLee" gives "Ann  Lee"
    // with two spaces.
    std::replace_if(out.begin(), out.end(), [](char c) { return c == '\r' || c == '\n'; }, ' ');
    return out;
}

Result<CheckedMailbox> check_new_mailbox(NewMailbox const& entered)
{
    // The checks run in the order the person should fix them, and the first failure is the only
    // one reported.
    auto const* preset = find_mail_preset(entered.preset);
    if (!preset)
        return Error::format("unknown mail provider '{}'", text::excerpt(entered.preset));
    // Presets that sign in with Microsoft never take a password here.
    if (preset->sign_in)
        return Error { "Outlook, Hotmail and Microsoft 365 connect with Sign in with Microsoft, not a password." };
    // An unavailable preset reports its own note when it has one.
    if (!preset->available)
        return Error { std::string(preset->note.value_or("This provider is not available.")) };

    auto const email = text::trim(entered.email);
    // The address is the sender of every mail this mailbox sends.
    if (!can_be_sent(email))
        return Error { "That does not look like an email address." };

    auto password = cleaned_password(preset->id, entered.password);
    if (password.empty())
        return Error { "Paste the app password first." };

    // Both servers must exist before either is checked.
    auto const imap = preset->imap ? preset->imap : entered.imap;
    if (!imap)
        return Error { "Fill in the IMAP server." };
    auto const smtp = preset->smtp ? preset->smtp : entered.smtp;
    if (!smtp)
        return Error { "Fill in the SMTP server." };
    // Both servers exist by this point, so a missing SMTP server is reported before any IMAP
    // server fault.
    TRY(check_server(*imap, "IMAP"));
    TRY(check_server(*smtp, "SMTP"));

    auto display_name = trim_one_line(entered.display_name);
    // A display name that trims to empty is stored as absent rather than as "".
    if (display_name && display_name->empty())
        display_name.reset();
    // With no username, or a blank one, the trimmed address signs in.
    auto username = entered.username ? text::trim(*entered.username) : std::string_view {};
    if (username.empty())
        username = email;

    MailConfig config {
        std::string(preset->id),
        std::string(email),
        std::string(username),
        std::move(display_name),
        with_trimmed_host(*imap),
        with_trimmed_host(*smtp),
        MailAuth::Password,
    };
    return CheckedMailbox { std::move(config), std::move(password) };
}

Result<std::optional<ConnectedMailbox>> connected_mailbox(DataState& data, std::string_view email)
{
    auto const rows = TRY(load_connections(data));
    for (auto const& row : rows) {
        if (row.kind != "mail")
            continue;
        auto config = read_mail_config(row.config_json);
        // A row whose config does not read is skipped, so it can neither match nor block this
        // address. The first readable match is returned.
        if (!config.is_error() && same_address(config.value().email, email))
            return ConnectedMailbox { identity_of(row), config.release_value() };
    }
    return std::nullopt;
}

Result<void> store_secret_again(DataState& data, ConnectedMailbox const& mailbox, std::string_view secret)
{
    // ConnectionGone means the row is no longer this connection, so nothing is kept for it.
    if (TRY(write_connection_secret(data, mailbox.connection, secret)) == WriteBack::ConnectionGone)
        return Error::format("{} was removed meanwhile. Connect it again.", mailbox.config.email);
    return ok();
}

Result<std::int64_t> store_mail_connection(
    DataState& data, MailConfig const& config, std::string_view secret, std::string_view remedy)
{
    // The duplicate check and the insert run in the same blocking call, after the server test has
    // already passed.
    if (TRY(connected_mailbox(data, config.email)))
        return Error::format("{} is already connected. {}", config.email, remedy);
    return add_connection(data, "mail", config.email, mail_config_json(config), secret);
}

Result<std::int64_t> store_new_mailbox(DataState& data, CheckedMailbox const& mailbox)
{
    // Only an address connected while this mailbox was tested gets here (add_mailbox signs in to one
    // connected before): a password is changed by adding the address again, never by removing it,
    // which would withdraw the emails waiting to go out from it.
    return store_mail_connection(data, mailbox.config, mailbox.password, "To change its password, add the address again.");
}

Result<json::OrderedJson> mail_list(DataState& data)
{
    auto const rows = TRY(load_connections(data));
    json::OrderedJson list = json::OrderedJson::array();
    for (auto const& row : rows) {
        if (row.kind != "mail")
            continue;
        // Unreadable rows are left out of the list.
        auto const config = read_mail_config(row.config_json);
        // A row that does not read is left out silently; testing it names the damage.
        if (config.is_error())
            continue;
        json::OrderedJson entry = json::OrderedJson::object();
        entry["id"] = row.id;
        entry["email"] = config.value().email;
        entry["preset"] = config.value().preset;
        entry["imapHost"] = config.value().imap.host;
        entry["smtpHost"] = config.value().smtp.host;
        list.push_back(std::move(entry));
    }
    return list;
}

asio::awaitable<Result<json::OrderedJson>> add_mailbox(
    Runtime& runtime, std::shared_ptr<DataState> data, NewMailbox entered, MailboxTestOptions options)
{
    // The lookup uses the trimmed address, the same form that check_new_mailbox stores.
    auto finding = run_blocking(runtime, [data, email = std::string(text::trim(entered.email))] {
        return connected_mailbox(*data, email);
    });
    auto found = co_await std::move(finding);
    if (found.is_error())
        co_return found.release_error();
    // A known address never reaches check_new_mailbox, so its typed preset and servers are
    // ignored.
    if (auto& connected = found.value()) {
        if (connected->config.auth == MailAuth::Microsoft)
            co_return password_for_microsoft_mailbox(connected->config.email);
        auto reconnecting = reconnect_mailbox(runtime, data, std::move(*connected), std::move(entered.password), options);
        co_return co_await std::move(reconnecting);
    }

    auto checked = check_new_mailbox(entered);
    if (checked.is_error())
        co_return checked.release_error();
    // Id 0 and an empty creation time stand for a mailbox that is not yet stored.
    auto testing = test_mailbox(runtime, Mailbox { 0, checked.value().config, checked.value().password, {} }, options);
    auto tested = co_await std::move(testing);
    if (tested.is_error())
        co_return to_error(tested.error());
    // Only after the test: an address already connected is named once its settings are known to work.
    auto storing = run_blocking(runtime, [data, mailbox = checked.release_value()] { return store_new_mailbox(*data, mailbox); });
    auto stored = co_await std::move(storing);
    if (stored.is_error())
        co_return stored.release_error();
    co_return mail_add_result_json(stored.value(), tested.value());
}

asio::awaitable<Result<json::OrderedJson>> test_stored_mailbox(
    Runtime& runtime, std::shared_ptr<DataState> data, std::int64_t id, MailboxTestOptions options)
{
    auto loading = load_mailbox(runtime, data, id);
    auto loaded = co_await std::move(loading);
    if (loaded.is_error())
        co_return loaded.release_error();
    // The auth kind is read before release_value moves the mailbox into the test, because the
    // error text depends on it.
    auto const auth = loaded.value().config.auth;
    auto testing = test_mailbox(runtime, loaded.release_value(), options);
    auto tested = co_await std::move(testing);
    if (tested.is_error())
        co_return Error { mailbox_error_display(tested.error(), auth) };
    co_return mailbox_report_json(tested.value());
}

asio::awaitable<Result<json::OrderedJson>> mail_add(AppHandle& app, std::shared_ptr<DataState> data, NewMailbox mailbox)
{
    // The product's test options are taken from the app state at the moment of the call.
    return add_mailbox(app.runtime(), std::move(data), std::move(mailbox), product_test_options(app));
}

asio::awaitable<Result<json::OrderedJson>> mail_test(AppHandle& app, std::shared_ptr<DataState> data, std::int64_t id)
{
    return test_stored_mailbox(app.runtime(), std::move(data), id, product_test_options(app));
}

}
