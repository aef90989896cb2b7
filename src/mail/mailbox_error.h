#pragma once

// A stored mailbox's failure as the person reads it. A mailbox has two servers, so a failure to
// reach one or to sign in to it names that server with its host and port: the person then knows
// which settings to fix. And a mailbox signed in with Microsoft has no app password to check, so
// its refused sign-in says that Microsoft's sign-in was refused.

#include <string>

#include "mail/mail_config.h"
#include "mail/mail_error.h"

namespace welkinor {

enum class MailServerKind : unsigned char {
    Imap,
    Smtp,
};

// The failure with the server named in its detail ("IMAP server host:port: …", the place as
// server_place writes it). IMAP's connect step may already have started its detail with the
// place, which is not said twice. Timeouts keep their phase label, which
// names the server's kind already; other failures are whole sentences of their own.
MailError naming_server(MailError error, MailServerKind kind, MailConfig const& config);

// The sentence for a failure of a mailbox that signs in the way `auth` says.
std::string mailbox_error_display(MailError const& error, MailAuth auth);

// Both: the failure of one of the mailbox's servers, named, in the sentence that fits the mailbox.
std::string server_error_display(MailError error, MailServerKind kind, MailConfig const& config);
inline Error server_error(MailError error, MailServerKind kind, MailConfig const& config)
{
    return Error { server_error_display(std::move(error), kind, config) };
}

}
