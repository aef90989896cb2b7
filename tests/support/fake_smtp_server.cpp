/*
 * Builds peer scripts for SMTP sessions: the greeting and EHLO exchange, and that exchange
 * followed by a PLAIN sign-in.
 */
#include "support/fake_smtp_server.h"

#include "mail/smtp_commands.h"

namespace welkinor::testing {

PeerScript smtp_greeting_and_ehlo(std::vector<std::string> const& extensions, std::string const& client_name)
{
    std::string reply = "250";
    // Every line but the last starts "250-". With {"AUTH PLAIN", "8BITMIME"} the lines are
    // "250-fake.test greets you", "250-AUTH PLAIN" and "250 8BITMIME".
    reply += extensions.empty() ? " " : "-";
    reply += "fake.test greets you\r\n";
    for (std::size_t i = 0; i < extensions.size(); ++i)
        reply += "250" + std::string(i + 1 == extensions.size() ? " " : "-") + extensions[i] + "\r\n";
    return { send("220 fake.test ESMTP\r\n"), expect("EHLO " + client_name), send(reply) };
}

PeerScript smtp_signed_in(
    std::string const& user, std::string const& secret, std::string const& auth_reply, std::string const& client_name)
{
    auto script = smtp_greeting_and_ehlo({ "AUTH PLAIN" }, client_name);
    auto auth = smtp_auth_exchange(SmtpMechanism::Plain, user, secret).command;
    // Drops the command's final two characters, its line ending, so it is expected the same way as
    // the EHLO line.
    auth.resize(auth.size() - 2);
    script.push_back(expect(auth));
    script.push_back(send(auth_reply));
    return script;
}

}
