// Tidying after a triage run against Dovecot with its capabilities switched per case.

#include <algorithm>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "ai/ai_http.h"
#include "data/connections.h"
#include "jobs/inbox_triage/tidying.h"
#include "jobs/run_context.h"
#include "mail/imap_connect.h"
#include "mail/mail_config.h"
#include "support/run_task.h"
#include "triage_fixture.h"

namespace welkinor {
namespace {

using namespace std::chrono_literals;
using testing::DovecotOptions;
using testing::HeldMessage;
using testing::TriageTest;

// UIDs 2 to 6 of a run that follows one already read: the newsletter (2), the receipt (3) and the
// notification (5) move; the security notice (4) and the club note with only unsubscribe
// wording (6) stay.
std::vector<std::string> const tidy_fixtures { "02_newsletter_with_list_unsubscribe", "03_receipt",
    "04_security_notice", "05_no_reply_sender", "09_person_with_unsubscribe_wording" };

// Keeps the held messages' order, so a result compares position by position with an expected list;
// the tests sort it first where the order is not fixed.
std::vector<std::string> subjects(std::vector<HeldMessage> const& held)
{
    std::vector<std::string> names;
    for (auto const& message : held)
        names.push_back(message.subject);
    return names;
}

class InboxTriageTidyTest : public TriageTest {
protected:
    // One old mail, read by a first run and then marked deleted in the inbox by the person's own
    // program: tidying must never expunge it.
    void read_one_old_mail_and_mark_it_deleted()
    {
        // The List-Id header makes the first run count this mail as handled. Tidying is not yet
        // switched on, so the mail stays in the inbox as UID 1.
        seed_text("From: Dan <dan@people.example>\r\nTo: alice@example.com\r\nSubject: Old note\r\n"
                  "List-Id: <old.example>\r\n\r\nOld.\r\n");
        ASSERT_EQ(run(false).summary, "1 new: 0 need you, 0 worth knowing, 1 handled.");
        // Opens a session of its own, selects INBOX and flags UID 1. Each failing step returns its
        // error at once, so a later step never runs on a session that failed.
        auto mark = [](Runtime& rt, Mailbox box) -> asio::awaitable<MailVoid> {
            auto opening = open_imap_session(rt, std::move(box));
            auto session = co_await std::move(opening);
            if (session.is_error())
                co_return session.release_error();
            auto selecting = session.value()->select("INBOX");
            auto selected = co_await std::move(selecting);
            if (selected.is_error())
                co_return mail_error_from_imap(selected.error());
            // Only the flag is added; no EXPUNGE follows, so the mail stays in the inbox, flagged,
            // for tidying to leave alone.
            auto storing = session.value()->uid_store("1", "+FLAGS.SILENT (\\Deleted)");
            auto stored = co_await std::move(storing);
            if (stored.is_error())
                co_return mail_error_from_imap(stored.error());
            // The outcome of logout is discarded, since the flag is already stored by then.
            auto leaving = session.value()->logout();
            (void)co_await std::move(leaving);
            co_return MailNothing {};
        };
        // The coroutine is driven on the test runtime; the result must both exist and hold no
        // error.
        auto const marked = testing::run_task(runtime, mark(runtime, box()));
        ASSERT_TRUE(marked && !marked->is_error());
    }

    // Built from the fixture's current dovecot, so it can only be called after start(); it logs in
    // as the triage test user.
    Mailbox box()
    {
        return Mailbox { mailbox_id,
            MailConfig { "other", testing::triage_user, testing::triage_user, std::nullopt,
                MailServer { "127.0.0.1", dovecot->plain_port(), Security::Plain },
                MailServer { "127.0.0.1", 1, Security::Plain }, MailAuth::Password },
            testing::triage_password, {} };
    }
};

TEST_F(InboxTriageTidyTest, MovesOnlyTheRunsAutomatedMailWithMoveOrCopyAndLeavesItWithNeither)
{
    struct Case {
        DovecotOptions::Capabilities capabilities;
        char const* note;
        bool moved;
    };
    // The warning log is expected to hold this same text without its "not moved: " start.
    std::string const refused = "not moved: Your mail server cannot move mail safely (it supports neither MOVE nor UIDPLUS), "
                                "so Welkinor leaves it where it is.";
    Case const cases[] {
        { DovecotOptions::Capabilities::Full, "moved to Welkinor/Handled", true },
        { DovecotOptions::Capabilities::WithoutMove, "moved to Welkinor/Handled", true },
        { DovecotOptions::Capabilities::WithoutMoveAndUidplus, refused.c_str(), false },
    };
    // Each case starts a fresh Dovecot with its own capabilities and empties connections, settings
    // and log, so no case sees an earlier case's mail, warnings or mailbox.
    for (auto const& [capabilities, note, moved] : cases) {
        SCOPED_TRACE(note);
        dovecot.reset();
        must("DELETE FROM connections");
        must("DELETE FROM settings");
        must("DELETE FROM log");
        // Emptying state_json drops the cursor, so the new server's inbox is read from UID 1
        // again.
        must("UPDATE jobs SET state_json = '{}'");
        seeded = 0;
        ASSERT_NO_FATAL_FAILURE(start({ .capabilities = capabilities }));
        ASSERT_NO_FATAL_FAILURE(read_one_old_mail_and_mark_it_deleted());
        must("INSERT INTO settings(key, value) VALUES ('job.inbox-triage.tidy', '1')");
        // Seeded after the old mail, so the five fixtures take UIDs 2 to 6.
        seed(tidy_fixtures);

        auto const finished = run(false);
        ASSERT_EQ(finished.status, "ok") << finished.error.value_or("");
        // Four are counted as handled, but the club note with only unsubscribe wording stays, so
        // only three move.
        EXPECT_EQ(finished.summary, "5 new: 0 need you, 1 worth knowing, 4 handled.");
        EXPECT_EQ(digest_item(finished.id),
            fmt::format("🟡 Worth knowing (1)\n• 🔐 Bank: New sign-in to your account\n"
                        "⚪ Handled (4): 2 newsletters, 1 notification, 1 receipt ({})",
                note));
        // Read once; both branches and the checks after them use this list.
        auto const inbox = folder("INBOX");
        if (moved) {
            // The inbox keeps UIDs 1, 4 and 6 in that order.
            EXPECT_EQ(subjects(inbox),
                (std::vector<std::string> { "Old note", "New sign-in to your account", "Club evening" }));
            auto handled = subjects(folder("Welkinor/Handled"));
            std::sort(handled.begin(), handled.end());
            EXPECT_EQ(handled,
                (std::vector<std::string> { "Winter sale starts now", "Your order confirmation", "Your weekly summary" }));
            EXPECT_EQ(number("SELECT COUNT(*) FROM log WHERE level = 'warn'"), 0);
        } else {
            // Nothing moved: the old mail plus the five seeded ones, 1 + 5 = 6.
            EXPECT_EQ(inbox.size(), 6u);
            EXPECT_EQ(text("SELECT level || ' ' || source || ' ' || message FROM log WHERE level = 'warn'"),
                "warn inbox-triage could not tidy: " + refused.substr(std::string("not moved: ").size()));
        }
        // The old mail marked deleted is still there: only the run's own UIDs were expunged.
        ASSERT_FALSE(inbox.empty());
        // The first message is still the old mail, and its \Deleted flag is still set.
        EXPECT_EQ(inbox.front().uid, 1u);
        EXPECT_NE(std::find(inbox.front().flags.begin(), inbox.front().flags.end(), "\\Deleted"), inbox.front().flags.end());
        // The cursor advanced whether or not the mail moved.
        EXPECT_EQ(json::parse(text("SELECT state_json FROM jobs WHERE id = 'inbox-triage'").value_or("")).value()["cursor"]["lastUid"], 6);
    }
}

// With a dot separator and the "INBOX." prefix, the folder shown as Welkinor/Handled is made as
// INBOX.Welkinor.Handled.
TEST_F(InboxTriageTidyTest, OnAServerWhoseFoldersLiveUnderInboxTheFolderIsMadeThere)
{
    // Dovecot set up as some servers are: every folder under "INBOX." and nothing allowed beside it.
    ASSERT_NO_FATAL_FAILURE(start({ .separator = DovecotOptions::Separator::Dot, .prefix = "INBOX." }));
    ASSERT_NO_FATAL_FAILURE(read_one_old_mail_and_mark_it_deleted());
    must("INSERT INTO settings(key, value) VALUES ('job.inbox-triage.tidy', '1')");
    seed(tidy_fixtures);

    auto const finished = run(false);
    ASSERT_EQ(finished.status, "ok") << finished.error.value_or("");
    // The person reads the folder's name as ever, without the prefix.
    EXPECT_EQ(digest_item(finished.id),
        "🟡 Worth knowing (1)\n• 🔐 Bank: New sign-in to your account\n"
        "⚪ Handled (4): 2 newsletters, 1 notification, 1 receipt (moved to Welkinor/Handled)");
    // group_concat over no rows yields NULL, read here as nullopt, so no warning was logged.
    EXPECT_EQ(text("SELECT group_concat(message) FROM log WHERE level = 'warn'"), std::nullopt);
    EXPECT_EQ(subjects(folder("INBOX")), (std::vector<std::string> { "Old note", "New sign-in to your account", "Club evening" }));
    auto handled = subjects(folder("INBOX.Welkinor.Handled"));
    std::sort(handled.begin(), handled.end());
    EXPECT_EQ(handled, (std::vector<std::string> { "Winter sale starts now", "Your order confirmation", "Your weekly summary" }));

    // The next run finds the folder there and moves into it again.
    seed({ "02_newsletter_with_list_unsubscribe" });
    // A second run moves the new newsletter into the folder made by the first run: 3 + 1 = 4.
    auto const again = run(false);
    ASSERT_EQ(again.status, "ok") << again.error.value_or("");
    EXPECT_EQ(subjects(folder("INBOX.Welkinor.Handled")).size(), 4u);
    EXPECT_EQ(text("SELECT group_concat(message) FROM log WHERE level = 'warn'"), std::nullopt);
}

// "true", "1 " with its trailing space, "0" and the empty string all leave tidying off, so the
// digest line carries no move note.
TEST_F(InboxTriageTidyTest, TheOptionIsOnOnlyForExactlyOne)
{
    ASSERT_NO_FATAL_FAILURE(start());
    for (char const* value : { "true", "1 ", "0", "" }) {
        must("DELETE FROM settings WHERE key = 'job.inbox-triage.tidy'");
        must(fmt::format("INSERT INTO settings(key, value) VALUES ('job.inbox-triage.tidy', '{}')", value));
        seed({ "02_newsletter_with_list_unsubscribe" });
        auto const finished = run(false);
        EXPECT_EQ(digest_item(finished.id), "⚪ Handled (1): 1 newsletter") << value;
    }
    // Four newsletters were seeded across the loop and none of them moved.
    EXPECT_EQ(folder("INBOX").size(), 4u);
}

// Calls tidy_mail directly, with one entry and a cursor written by hand rather than taken from a
// run.
TEST_F(InboxTriageTidyTest, AChangedUidValidityMovesNothing)
{
    ASSERT_NO_FATAL_FAILURE(start());
    seed({ "02_newsletter_with_list_unsubscribe" });
    must("INSERT INTO settings(key, value) VALUES ('job.inbox-triage.tidy', '1')");
    // The mail as the run read it, under a UIDVALIDITY the inbox no longer has.
    auto entry = TriageEntry {};
    // The entry describes the seeded newsletter as a run would: handled, automated by headers or
    // sender, the kind tidying moves.
    entry.mail.uid = 1;
    entry.mail.category = MailCategory::Newsletter;
    entry.mail.bucket = MailBucket::Handled;
    entry.mail.automated_by = AutomatedBy::HeadersOrSender;
    std::vector<TriageEntry> entries { entry };

    // Only the fields that tidy_mail reads in this test are filled in.
    RunContext context;
    context.job_id = "inbox-triage";
    context.data = state->data;
    context.approvals = approvals;
    context.network = std::make_shared<AiNetwork>(AiNetwork { runtime });
    // TriageCursor { 1, 1 } does not match the inbox of the fresh server, so tidy_mail returns its
    // refusal note instead of moving anything.
    auto const note = testing::run_task(runtime, tidy_mail(context, entries, box(), TriageCursor { 1, 1 }, TidyLimits {}));
    ASSERT_TRUE(note.has_value());
    EXPECT_EQ(*note,
        "not moved: The inbox was renumbered since it was read (its UIDVALIDITY changed), so Welkinor leaves the mail "
        "where it is.");
    // The newsletter is still in the inbox.
    EXPECT_EQ(subjects(folder("INBOX")), std::vector<std::string> { "Winter sale starts now" });
}

}
}
