#pragma once

// Proving that a mailbox works both ways before it is stored, and whenever the person asks: sign
// in to IMAP, look at the inbox, the server's capabilities and the Sent folder, sign out, then
// sign in to SMTP. Nothing changes on either server.

#include <chrono>

#include <boost/asio/awaitable.hpp>

#include "core/runtime.h"
#include "mail/imap_connect.h"
#include "mail/mail_config.h"
#include "mail/mail_error.h"
#include "mail/mail_stream.h"
#include "mail/mailbox_report.h"

namespace welkinor {

struct MailboxTestOptions {
    // Extra trust anchors for both servers; test binaries only.
    MailTlsOptions tls;
    // The connect and sign-in limits of IMAP; its TLS options are replaced by `tls`.
    ImapConnectOptions imap;
    // Each IMAP step after the sign-in (EXAMINE, CAPABILITY, LIST, LOGOUT).
    std::chrono::steady_clock::duration imap_step_limit = std::chrono::seconds(60);
    // The whole SMTP connection test, from the connection to QUIT; no single answer has a
    // shorter limit (each TCP connection attempt keeps its own).
    std::chrono::steady_clock::duration smtp_limit = std::chrono::seconds(60);
};

asio::awaitable<MailResult<MailboxReport>> test_mailbox(
    Runtime& runtime, Mailbox mailbox, MailboxTestOptions options = {});

}
