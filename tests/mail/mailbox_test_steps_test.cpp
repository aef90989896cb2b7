// The mailbox test's IMAP steps against a scripted server: a refused sign-in that is not about the
// password says so, a failing step still signs out, and a server that goes silent ends the test at
// the step limit without touching SMTP.

#include <algorithm>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "mail/imap_test_run.h"
#include "mail/mailbox_error.h"
#include "mail/mailbox_test.h"
#include "silent_listener.h"
#include "support/fake_imap_server.h"

namespace welkinor {
namespace {

using testing::expect;
using testing::FakeImapServer;
using testing::send;

class MailboxTestStepsTest : public ::testing::Test {
protected:
    MailResult<MailboxReport> test(std::uint16_t imap_port)
    {
        Mailbox mailbox { 0,
            MailConfig { "other", "alice@example.org", "alice", std::nullopt,
                MailServer { "127.0.0.1", imap_port, Security::Plain },
                MailServer { "127.0.0.1", smtp.port(), Security::Plain }, MailAuth::Password },
            "pw", {} };
        return testing::finish(runtime, test_mailbox(runtime, mailbox, options));
    }

    Runtime runtime;
    testing::BacklogListener smtp;
    MailboxTestOptions options;
};

// A server out of connections or unable to sign anyone in for now: the test's failure names the
// IMAP server and gives the server's words, and neither a mailbox with an app password nor one
// signed in with Microsoft is told that its sign-in was refused.
TEST_F(MailboxTestStepsTest, ABusyOrUnavailableServerIsNamedAndNeverBlamesThePassword)
{
    struct Case {
        char const* answer;
        MailError::Kind kind;
        char const* sentence;
        char const* words;
    };
    Case const cases[] = {
        { "A1 NO [UNAVAILABLE] Server down for maintenance", MailError::Kind::ServerUnavailable,
            "The mail server is unavailable for now. Try again in a few minutes.", "Server down for maintenance" },
        { "A1 NO [UNAVAILABLE] Maximum number of connections from user+IP exceeded", MailError::Kind::ServerBusy,
            "The mail server is busy (too many connections at once). Try again in a few minutes.",
            "Maximum number of connections from user+IP exceeded" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.answer);
        FakeImapServer server({ { send("* OK ready\r\n"), expect("A1 LOGIN \"alice\" \"pw\""), send(fmt::format("{}\r\n", c.answer)) } });
        auto const report = test(server.port());
        ASSERT_TRUE(report.is_error());
        EXPECT_EQ(report.error().kind, c.kind);
        auto const display = fmt::format("{} (IMAP server 127.0.0.1:{}: {})", c.sentence, server.port(), c.words);
        EXPECT_EQ(mailbox_error_display(report.error(), MailAuth::Password), display);
        EXPECT_EQ(mailbox_error_display(report.error(), MailAuth::Microsoft), display);
        EXPECT_EQ(server.mismatches(), std::vector<std::string> {});
    }
    EXPECT_FALSE(smtp.was_reached());
}

TEST_F(MailboxTestStepsTest, FailedStepStillSignsOutAndSkipsSmtp)
{
    FakeImapServer server({ {
        send("* OK ready\r\n"),
        expect("A1 LOGIN \"alice\" \"pw\""),
        send("A1 OK signed in\r\n"),
        expect("A2 EXAMINE \"INBOX\""),
        send("* 4 EXISTS\r\nA2 OK [READ-ONLY] done\r\n"),
        expect("A3 CAPABILITY"),
        send("A3 BAD not today\r\n"),
        expect("A4 LOGOUT"),
        send("* BYE\r\nA4 OK bye\r\n"),
    } });
    auto const report = test(server.port());
    ASSERT_TRUE(report.is_error());
    EXPECT_EQ(report.error().kind, MailError::Kind::ServerSaid);
    EXPECT_NE(report.error().text.find("not today"), std::string::npos) << report.error().text;
    EXPECT_TRUE(testing::wait_until([&] { return server.received().size() == 4; }, std::chrono::seconds(5)));
    EXPECT_EQ(server.mismatches(), std::vector<std::string> {});
    EXPECT_FALSE(smtp.was_reached());
}

TEST_F(MailboxTestStepsTest, SilentServerAfterSignInEndsAtTheStepLimit)
{
    FakeImapServer server({ {
        send("* OK ready\r\n"),
        expect("A1 LOGIN \"alice\" \"pw\""),
        send("A1 OK signed in\r\n"),
        expect("A2 EXAMINE \"INBOX\""),
    } });
    options.imap_step_limit = std::chrono::milliseconds(300);
    auto const report = test(server.port());
    ASSERT_TRUE(report.is_error());
    EXPECT_EQ(report.error(), MailError::timeout("opening the inbox"));
    // The abandoned session closes without a LOGOUT, and SMTP is never tried.
    EXPECT_TRUE(testing::wait_until([&] { return server.closed_by_client() == 1; }, std::chrono::seconds(5)));
    auto const received = server.received();
    EXPECT_EQ(std::count(received.begin(), received.end(), "A3 LOGOUT"), 0);
    EXPECT_FALSE(smtp.was_reached());
}

}
}
