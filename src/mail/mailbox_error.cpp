/*
 * Rewrites a mailbox failure so that it names the server that failed, then picks the sentence to
 * show. server_error_display runs naming_server first, then hands the result, with the mailbox's
 * auth, to mailbox_error_display.
 */
#include "mail/mailbox_error.h"

#include <string_view>

#include <fmt/format.h>

#include "mail/server_place.h"

namespace welkinor {

MailError naming_server(MailError error, MailServerKind kind, MailConfig const& config)
{
    // Only the five kinds about reaching or talking to a server fall through to be named; Timeout
    // and OtherError come back unchanged.
    switch (error.kind) {
    case MailError::Kind::Unreachable:
    case MailError::Kind::SignInRefused:
    case MailError::Kind::ServerBusy:
    case MailError::Kind::ServerUnavailable:
    case MailError::Kind::ServerSaid:
        break;
    case MailError::Kind::Timeout:
    case MailError::Kind::OtherError:
        return error;
    }
    auto const& server = kind == MailServerKind::Imap ? config.imap : config.smtp;
    std::string_view detail = error.text;
    auto const place = server_place(server.host, server.port);
    auto const said_before = place + ": ";
    // A detail that already starts with "place: " loses that prefix, so "P: refused" becomes "IMAP
    // server P: refused" rather than naming the place twice.
    if (detail.starts_with(said_before))
        detail.remove_prefix(said_before.size());
    error.text = fmt::format("{} server {}: {}", kind == MailServerKind::Imap ? "IMAP" : "SMTP", place, detail);
    return error;
}

std::string mailbox_error_display(MailError const& error, MailAuth auth)
{
    if (auth == MailAuth::Microsoft && error.kind == MailError::Kind::SignInRefused)
        return fmt::format("The mail server refused the Microsoft sign-in. ({})", error.text);
    return mail_error_display(error);
}

std::string server_error_display(MailError error, MailServerKind kind, MailConfig const& config)
{
    return mailbox_error_display(naming_server(std::move(error), kind, config), config.auth);
}

}
