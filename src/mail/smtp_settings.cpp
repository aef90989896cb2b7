/*
 * Turns a stored mailbox config and its secret into SmtpSettings. It maps the configured security
 * onto a TLS mode and chooses the EHLO name.
 */
#include "mail/smtp_settings.h"

#include <fmt/format.h>

#include "mail/mail_stream.h"
#include "platform/system.h"

namespace welkinor {

std::string smtp_client_name(std::string_view host_name)
{
    if (server_name_kind(host_name) == ServerNameKind::Dns)
        return std::string(host_name);
    // Anything server_name_kind does not class as Dns falls back to the loopback literal.
    return "[127.0.0.1]";
}

MailResult<SmtpSettings> build_smtp_transport(MailConfig const& config, std::string const& secret)
{
    SmtpSettings settings;
    settings.host = config.smtp.host;
    settings.port = config.smtp.port;
    settings.user = config.username;
    settings.secret = secret;
    // Microsoft mailboxes sign in only with XOAUTH2; the others keep the default order Plain, then
    // Login.
    if (config.auth == MailAuth::Microsoft)
        settings.mechanisms = { SmtpMechanism::XOAuth2 };

    switch (config.smtp.security) {
    case Security::Tls:
        settings.tls = SmtpTlsMode::Implicit;
        break;
    case Security::StartTls:
        settings.tls = SmtpTlsMode::StartTlsRequired;
        break;
    case Security::Plain:
        settings.tls = SmtpTlsMode::None;
        break;
    }
    // Plain mode skips this check because it needs no TLS server name.
    if (settings.tls != SmtpTlsMode::None && !server_name_kind(settings.host))
        return MailError::other(fmt::format("bad SMTP server '{}': {}", settings.host,
            "not a host name or an IP address usable as a TLS server name"));

    settings.client_name = smtp_client_name(host_name());
    return settings;
}

}
