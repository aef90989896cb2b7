// The mailbox test, adding a mailbox and testing a stored one, against a real Dovecot and a real
// aiosmtpd on 127.0.0.1, both trusted through the test CAs.

#include <fstream>
#include <memory>
#include <optional>

#include <gtest/gtest.h>

#include "mail/imap_connect.h"
#include "mail/mail_commands.h"
#include "mail/mailbox_test.h"
#include "mail/imap_test_run.h"
#include "mail_servers_fixture.h"
#include "silent_listener.h"
#include "support/aiosmtpd_server.h"
#include "support/dovecot_server.h"
#include "support/files.h"
#include "support/tcp_test_peers.h"

namespace welkinor {
namespace {

using testing::AiosmtpdServer;
using testing::DovecotOptions;
using testing::DovecotServer;
using testing::BacklogListener;

constexpr std::string_view user = AiosmtpdServer::user;
constexpr std::string_view password = AiosmtpdServer::password;

std::string message(int index)
{
    return fmt::format("From: Sender <sender@example.com>\r\nTo: {}\r\nSubject: Message {}\r\n"
                       "Message-ID: <m{}@example.com>\r\n\r\nBody {}.\r\n",
        user, index, index, index);
}

using MailboxServersTest = testing::MailServersTest;

TEST_F(MailboxServersTest, ReportsInboxSentFolderAndMovingWithoutReadingAnything)
{
    ASSERT_NO_FATAL_FAILURE(start());
    for (int index = 1; index <= 3; ++index)
        dovecot->seed_inbox(std::string(user), message(index), index);

    auto const report = test(config());
    ASSERT_FALSE(report.is_error()) << mail_error_display(report.error());
    // Three seeded messages, the Sent folder named and labelled "Sent", and moving possible.
    EXPECT_EQ(report.value(), (MailboxReport { 3, "Sent", true, "Sent" }));

    auto const flags = inbox_flags();
    ASSERT_EQ(flags.size(), 3u);
    // The test only reads counts and folders, so none of the three seeded messages may have been
    // marked \Seen.
    for (auto const& one : flags)
        EXPECT_EQ(std::count(one.begin(), one.end(), "\\Seen"), 0);
    // Testing signs in to SMTP but sends nothing, so aiosmtpd holds no message.
    EXPECT_TRUE(smtp->messages().empty());

    // STARTTLS on both sides reaches the same answer.
    auto starttls = config();
    // Both servers are reached on their plain ports and upgraded to TLS there, rather than
    // speaking TLS from the first byte.
    starttls.imap = { "localhost", dovecot->plain_port(), Security::StartTls };
    starttls.smtp = { "localhost", smtp->starttls_port(), Security::StartTls };
    auto const again = test(starttls);
    ASSERT_FALSE(again.is_error()) << mail_error_display(again.error());
    EXPECT_EQ(again.value().inbox_messages, 3u);
}

TEST_F(MailboxServersTest, ServerWithoutMoveAndUidplusCannotMove)
{
    DovecotOptions options;
    // Dovecot announces neither MOVE nor UIDPLUS here, so the report's canMove is false while the
    // rest matches an empty inbox.
    options.capabilities = DovecotOptions::Capabilities::WithoutMoveAndUidplus;
    ASSERT_NO_FATAL_FAILURE(start(options));
    auto const report = test(config());
    ASSERT_FALSE(report.is_error()) << mail_error_display(report.error());
    EXPECT_EQ(report.value(), (MailboxReport { 0, "Sent", false, "Sent" }));
}

// A Sent folder under a translated name, on a server whose folders live under "INBOX.": the report
// keeps the server's spelling for every command, and labels it as the person reads it.
TEST_F(MailboxServersTest, TheSentFoldersLabelIsDecodedAndWithoutThePrefix)
{
    DovecotOptions options;
    options.separator = DovecotOptions::Separator::Dot;
    options.prefix = "INBOX.";
    options.sent_name = "\xC3\x89l\xC3\xA9ments envoy\xC3\xA9s";
    ASSERT_NO_FATAL_FAILURE(start(options));
    auto const report = test(config());
    ASSERT_FALSE(report.is_error()) << mail_error_display(report.error());
    // The sent folder keeps the server's encoded spelling with the "INBOX." prefix, for the
    // commands; the label is the UTF-8 name from the options with the prefix dropped.
    EXPECT_EQ(report.value(),
        (MailboxReport { 0, "INBOX.&AMk-l&AOk-ments envoy&AOk-s", true, "\xC3\x89l\xC3\xA9ments envoy\xC3\xA9s" }));
    // The JSON keys come in a fixed order, and the label goes out as raw UTF-8 bytes.
    EXPECT_EQ(json::dump(mailbox_report_json(report.value())),
        "{\"inboxMessages\":0,\"sentFolder\":\"INBOX.&AMk-l&AOk-ments envoy&AOk-s\","
        "\"sentFolderLabel\":\"\xC3\x89l\xC3\xA9ments envoy\xC3\xA9s\",\"canMove\":true}");
}

// The server that could not be reached or refused the sign-in is named with its host and port, so
// the person knows which of the two to fix; the IMAP connect step's own "host:port: " is not said
// twice.
TEST_F(MailboxServersTest, AFailureToReachOrSignInNamesTheServer)
{
    // Dovecot takes "imap-only-password" while SMTP does not, so one secret can pass IMAP and then
    // be refused by SMTP.
    ASSERT_NO_FATAL_FAILURE(start({}, "imap-only-password"));
    // Ports that nothing listens on, so connecting to them is refused at once.
    auto const nowhere = testing::closed_port();
    auto const nowhere_v6 = testing::closed_ipv6_port();
    auto const imap_port = dovecot->tls_port();
    auto const smtp_port = smtp->tls_port();
    struct Case {
        char const* name;
        std::optional<MailServer> imap;
        std::optional<MailServer> smtp;
        std::string secret;
        MailError::Kind kind;
        std::string display;
    };
    // Each case replaces only the server it names and keeps config()'s other one; note that only
    // the SMTP messages carry the "Connection error: " part.
    Case const cases[] = {
        { "wrong SMTP port after a good IMAP sign-in", std::nullopt, MailServer { "127.0.0.1", nowhere, Security::Plain },
            "imap-only-password", MailError::Kind::Unreachable,
            fmt::format("Could not reach the mail server (SMTP server 127.0.0.1:{}: Connection error: Connection refused). "
                        "Check the server name and your internet connection.",
                nowhere) },
        { "wrong SMTP password after a good IMAP sign-in", std::nullopt, std::nullopt, "imap-only-password",
            MailError::Kind::SignInRefused,
            fmt::format("The mail server refused the sign-in. Check the address and the app password. (SMTP server localhost:{}: "
                        "permanent error (535): 5.7.8 Authentication credentials invalid)",
                smtp_port) },
        { "wrong IMAP port", MailServer { "127.0.0.1", nowhere, Security::Tls }, std::nullopt, "imap-only-password",
            MailError::Kind::Unreachable,
            fmt::format("Could not reach the mail server (IMAP server 127.0.0.1:{}: Connection refused). Check the server "
                        "name and your internet connection.",
                nowhere) },
        // An IPv6 address is written in brackets, so its colons do not run into the port's.
        { "IMAP on an IPv6 port nothing listens on", MailServer { "::1", nowhere_v6, Security::Plain }, std::nullopt,
            "imap-only-password", MailError::Kind::Unreachable,
            fmt::format("Could not reach the mail server (IMAP server [::1]:{}: Connection refused). Check the server name "
                        "and your internet connection.",
                nowhere_v6) },
        { "SMTP on an IPv6 port nothing listens on", std::nullopt, MailServer { "::1", nowhere_v6, Security::Plain },
            "imap-only-password", MailError::Kind::Unreachable,
            fmt::format("Could not reach the mail server (SMTP server [::1]:{}: Connection error: Connection refused). "
                        "Check the server name and your internet connection.",
                nowhere_v6) },
        { "wrong IMAP password", std::nullopt, std::nullopt, "wrong-password", MailError::Kind::SignInRefused,
            fmt::format("The mail server refused the sign-in. Check the address and the app password. (IMAP server localhost:{}: "
                        "Authentication failed.)",
                imap_port) },
    };
    for (auto const& one : cases) {
        SCOPED_TRACE(one.name);
        // A fresh config per case, so one case's server change does not carry into the next.
        auto mailbox = config();
        if (one.imap)
            mailbox.imap = *one.imap;
        if (one.smtp)
            mailbox.smtp = *one.smtp;
        auto const report = test(mailbox, one.secret);
        ASSERT_TRUE(report.is_error());
        EXPECT_EQ(report.error().kind, one.kind);
        EXPECT_EQ(mail_error_display(report.error()), one.display);
    }
}

TEST_F(MailboxServersTest, RefusedImapSignInTriesNoSmtp)
{
    ASSERT_NO_FATAL_FAILURE(start());
    BacklogListener listener;
    auto unreached = config();
    // SMTP points at a listener that records whether anything connected; after the IMAP refusal
    // nothing may.
    unreached.smtp = { "127.0.0.1", listener.port(), Security::Plain };
    auto const report = test(unreached, "wrong-password");
    ASSERT_TRUE(report.is_error());
    EXPECT_EQ(report.error().kind, MailError::Kind::SignInRefused) << mail_error_display(report.error());
    EXPECT_FALSE(listener.was_reached());
}

TEST_F(MailboxServersTest, SilentSmtpServerEndsAtTheLimit)
{
    ASSERT_NO_FATAL_FAILURE(start());
    BacklogListener listener;
    auto silent = config();
    silent.smtp = { "127.0.0.1", listener.port(), Security::Plain };
    // A 300 ms limit lets the silent listener's timeout come quickly; the error names the step,
    // "signing in to SMTP".
    test_options.smtp_limit = std::chrono::milliseconds(300);
    auto const report = test(silent);
    ASSERT_TRUE(report.is_error());
    EXPECT_EQ(report.error(), MailError::timeout("signing in to SMTP"));
    EXPECT_EQ(mail_error_display(report.error()), "The mail server did not answer in time (signing in to SMTP).");
    // The listener was reached, so the failure is the missing answer and not a refused connection.
    EXPECT_TRUE(listener.was_reached());
}

TEST_F(MailboxServersTest, AddingTestsFirstAndTheSameAddressAgainKeepsItsConnection)
{
    ASSERT_NO_FATAL_FAILURE(start());
    dovecot->seed_inbox(std::string(user), message(1), 1);

    // A failed test stores nothing.
    auto wrong = entered(user);
    wrong.password = "wrong-password";
    auto const refused = add(wrong);
    ASSERT_TRUE(refused.is_error());
    EXPECT_TRUE(refused.error().text.starts_with("The mail server refused the sign-in.")) << refused.error().text;
    // A refused sign-in leaves no connection row and no keychain entry behind.
    EXPECT_TRUE(load_connections(*data).value().empty());
    EXPECT_TRUE(store->entries().empty());

    // The spaces around the address are trimmed: the stored config equals config() built from the
    // bare address.
    auto const added = add(entered(fmt::format("  {}  ", user)));
    ASSERT_FALSE(added.is_error()) << added.error().text;
    auto const rows = load_connections(*data).value();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(json::dump(added.value()),
        fmt::format(R"({{"id":{},"report":{{"inboxMessages":1,"sentFolder":"Sent","sentFolderLabel":"Sent","canMove":true}}}})", rows[0].id));
    EXPECT_EQ(rows[0].config_json, mail_config_json(config()));
    // The password is stored under the entry name derived from the new row's id.
    EXPECT_EQ(store->entries().at(testing::own_entry_name(*data, rows[0].id)), password);

    // The same address in capitals is the mailbox already connected: it signs in again to the
    // stored servers and keeps its connection.
    auto capitals = entered("ROBIN@example.test");
    // The address in capitals with the lower-case user name matches the stored mailbox, so the
    // reply adds "reconnected":true and the row's identity and settings stay as they were.
    capitals.username = std::string(user);
    auto const again = add(capitals);
    ASSERT_FALSE(again.is_error()) << again.error().text;
    EXPECT_EQ(json::dump(again.value()),
        fmt::format(R"({{"id":{},"report":{{"inboxMessages":1,"sentFolder":"Sent","sentFolderLabel":"Sent","canMove":true}},"reconnected":true}})", rows[0].id));
    auto const after = load_connections(*data).value();
    ASSERT_EQ(after.size(), 1u);
    EXPECT_EQ(identity_of(after[0]), identity_of(rows[0]));
    EXPECT_EQ(after[0].config_json, rows[0].config_json);

    // Testing the stored mailbox gives the same report.
    auto const tested = testing::finish(runtime, test_stored_mailbox(runtime, data, rows[0].id, test_options));
    ASSERT_FALSE(tested.is_error()) << tested.error().text;
    EXPECT_EQ(json::dump(tested.value()), R"({"inboxMessages":1,"sentFolder":"Sent","sentFolderLabel":"Sent","canMove":true})");
    // Only one row exists, so the id after it names no mailbox.
    auto const gone = testing::finish(runtime, test_stored_mailbox(runtime, data, rows[0].id + 1, test_options));
    ASSERT_TRUE(gone.is_error());
    EXPECT_EQ(gone.error().text, fmt::format("mailbox #{} is not connected any more", rows[0].id + 1));
}

}
}
