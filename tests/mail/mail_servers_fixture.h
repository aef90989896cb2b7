/*
 * Runs a Dovecot IMAP server and an aiosmtpd SMTP server for one shared user, beside the data
 * state from MailDataTest, and drives the mailbox test and add_mailbox against them. start must
 * run first, because config, test, inbox_flags and entered read the servers' ports, and the
 * connections depend on the trust file it writes. Each asynchronous call runs to completion on the
 * fixture's runtime through finish, and connections trust both servers through test_options.tls.
 */
#pragma once

// A real Dovecot and a real aiosmtpd on 127.0.0.1 for aiosmtpd's one user, both trusted through
// the test CAs, beside a data state: the mailbox test and the mail commands against real servers.

#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "mail/imap_connect.h"
#include "mail/imap_test_run.h"
#include "mail/mail_commands.h"
#include "mail/mailbox_test.h"
#include "mail_data_fixture.h"
#include "support/aiosmtpd_server.h"
#include "support/dovecot_server.h"
#include "support/files.h"

namespace welkinor::testing {

class MailServersTest : public MailDataTest {
protected:
    static constexpr std::string_view user = AiosmtpdServer::user;
    static constexpr std::string_view password = AiosmtpdServer::password;

    // Dovecot's user is aiosmtpd's, with `imap_password` as its password.
    void start(DovecotOptions options = {}, std::string imap_password = std::string(password))
    {
        // Any users passed in options are replaced by this single user.
        options.users = { { std::string(user), std::move(imap_password) } };
        dovecot = std::make_unique<DovecotServer>(std::move(options));
        // An empty failure text means the server came up.
        ASSERT_EQ(dovecot->failure(), "");
        ASSERT_TRUE(certificates.made());
        smtp = std::make_unique<AiosmtpdServer>(certificates);
        // One file that trusts both servers' test CAs.
        std::ofstream(temp / "anchors.pem") << read_file_bytes(dovecot->ca())
                                             << read_file_bytes(certificates.ca());
        // The mailbox test and inbox_flags both take their TLS settings from here, so they accept
        // both servers' certificates.
        test_options.tls.extra_trust_anchors = temp / "anchors.pem";
    }

    MailConfig config() const
    {
        // Both servers use implicit TLS and are named localhost, the name the test certificates
        // are checked against.
        return MailConfig { "other", std::string(user), std::string(user), std::nullopt,
            MailServer { "localhost", dovecot->tls_port(), Security::Tls },
            MailServer { "localhost", smtp->tls_port(), Security::Tls }, MailAuth::Password };
    }

    MailResult<MailboxReport> test(MailConfig config_, std::string secret = std::string(password))
    {
        // The secret defaults to the shared password, and callers can pass another to see a login
        // fail.
        return finish(runtime, test_mailbox(runtime, Mailbox { 0, std::move(config_), std::move(secret), {} }, test_options));
    }

    // The flags of every INBOX message, read without changing them.
    std::vector<std::vector<std::string>> inbox_flags()
    {
        // Opens its own session with the fixture's trust settings. EXAMINE opens INBOX read-only,
        // so fetching FLAGS leaves \Seen and every other flag as it was.
        ImapConnectOptions connect;
        connect.tls = test_options.tls;
        auto session = finish(runtime, open_imap_session(runtime, Mailbox { 0, config(), std::string(password), {} }, connect));
        EXPECT_FALSE(session.is_error());
        if (session.is_error())
            return {};
        EXPECT_FALSE(finish(runtime, session.value()->examine("INBOX")).is_error());
        // 1:* covers every UID in the mailbox.
        auto fetched = finish(runtime, session.value()->uid_fetch("1:*", "(FLAGS)"));
        EXPECT_FALSE(fetched.is_error());
        std::vector<std::vector<std::string>> flags;
        for (auto const& fetch : fetched.value())
            flags.push_back(fetch.flags);
        return flags;
    }

    NewMailbox entered(std::string_view email) const
    {
        auto const c = config();
        // What a user would enter for an "other" mailbox: the given email, the shared password,
        // two unset optional fields, and the fixture's two servers.
        return NewMailbox { "other", std::string(email), std::string(password), std::nullopt, std::nullopt, c.imap, c.smtp };
    }

    Result<json::OrderedJson> add(NewMailbox mailbox)
    {
        return finish(runtime, welkinor::add_mailbox(runtime, data, std::move(mailbox), test_options));
    }

    Runtime runtime;
    TestCertificates certificates;
    std::unique_ptr<DovecotServer> dovecot;
    std::unique_ptr<AiosmtpdServer> smtp;
    MailboxTestOptions test_options;
};

}
