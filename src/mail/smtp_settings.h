#pragma once

// What one SMTP conversation needs to know, built from a stored mailbox. Built anew for every
// test and every send; it opens no connection.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mail/mail_config.h"
#include "mail/mail_error.h"
#include "mail/smtp_commands.h"

namespace welkinor {

enum class SmtpTlsMode : unsigned char {
    // The TLS handshake comes right after the TCP connection, before the greeting.
    Implicit,
    // Plain greeting and EHLO, then STARTTLS and EHLO again; a server without STARTTLS fails.
    StartTlsRequired,
    // No TLS at any point.
    None,
};

struct SmtpLimits {
    // Each TCP connection attempt (one per resolved address).
    std::chrono::steady_clock::duration connect_attempt = std::chrono::seconds(30);
    // Each server reply, counted from the write of the command it answers (for the greeting,
    // from the connection); the TLS handshake of STARTTLS or implicit TLS too. Empty leaves
    // them to the caller's bound on the whole conversation. The answer to the end of a message
    // never has this limit: once the message is written, only that answer tells whether the
    // server has the mail, and cutting the wait short would turn a sent mail into a failed one.
    std::optional<std::chrono::steady_clock::duration> reply = std::chrono::seconds(30);
};

struct SmtpSettings {
    std::string host;
    // Used as given for every TLS mode: there is no default port.
    std::uint16_t port { 0 };
    SmtpTlsMode tls { SmtpTlsMode::Implicit };
    std::string user;
    // The app password or the access token; never part of an error text or the log.
    std::string secret;
    // In order of preference; the first one the server offers is used.
    std::vector<SmtpMechanism> mechanisms { SmtpMechanism::Plain, SmtpMechanism::Login };
    SmtpLimits limits;
    // The name given with EHLO; build_smtp_transport puts this computer's name here.
    std::string client_name { "[127.0.0.1]" };
};

// The EHLO name: this computer's host name, or the address literal "[127.0.0.1]" when the
// name is empty or not a plain DNS name (a name with spaces would break the command).
std::string smtp_client_name(std::string_view host_name);

// The settings for the mailbox's SMTP server, with `secret` as its credential. A host that
// cannot be a TLS server name fails for the TLS modes with "bad SMTP server '{}': {}".
MailResult<SmtpSettings> build_smtp_transport(MailConfig const& config, std::string const& secret);

}
