#pragma once

// Scripts for the scripted mail peer (support/fake_imap_server.h, which speaks no protocol of
// its own) that hold the SMTP conversations real servers will not: silence, odd codes, a
// server without STARTTLS, an answer cut short.

#include <string>
#include <vector>

#include "support/fake_imap_server.h"

namespace welkinor::testing {

using FakeSmtpServer = FakeImapServer;

// The EHLO name the scripts expect; tests put it into their SmtpSettings.
inline constexpr char const* fake_smtp_client_name = "client.test";

// Greeting, then EHLO (from `client_name`) answered with `extensions` as the lines after the first.
PeerScript smtp_greeting_and_ehlo(
    std::vector<std::string> const& extensions, std::string const& client_name = fake_smtp_client_name);

// smtp_greeting_and_ehlo offering AUTH PLAIN, then a PLAIN sign-in of `user` / `secret`
// answered with `auth_reply` (a whole reply with its CR LF).
PeerScript smtp_signed_in(std::string const& user, std::string const& secret,
    std::string const& auth_reply = "235 2.7.0 Accepted\r\n", std::string const& client_name = fake_smtp_client_name);

}
