#include "mail/mailbox_error.h"

#include <string_view>

#include <fmt/format.h>

namespace welkinor {

MailError naming_server(MailError error, MailServerKind kind, MailConfig const& config)
{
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
    auto const address = fmt::format("{}:{}: ", server.host, server.port);
    if (detail.starts_with(address))
        detail.remove_prefix(address.size());
    error.text = fmt::format(
        "{} server {}, port {}: {}", kind == MailServerKind::Imap ? "IMAP" : "SMTP", server.host, server.port, detail);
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
