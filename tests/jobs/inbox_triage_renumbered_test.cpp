// A mail without a Message-ID is known to its inbox only by its UID. When the server renumbers the
// inbox, what the person decided about its reply must still hold: the reply is found by what the
// mail says of itself, whichever run reads it again, whatever other mailboxes were read in between
// and however often the inbox is renumbered.
// Runs against a real Dovecot; replies go out through the email sender to a real aiosmtpd.

#include <chrono>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "data/connections.h"
#include "replies_decided_fixture.h"
#include "support/wait_until.h"

namespace welkinor {
namespace {

using namespace std::chrono_literals;
using testing::AiosmtpdServer;

class KarlRenumberedTest : public testing::RepliesDecidedTest {
protected:
    // karl@ writes twice without a Message-ID (his mail program sets none, but dates its mail):
    // the person approves the reply to his first question, which is sent, and skips the second.
    void answer_then_skip_karl()
    {
        trust("ask");
        answer_alone("Karl <karl@people.example>", "Opening hours?", {}, "Mon, 14 Dec 2026 09:30:00 +0100");
        seed_question("Karl <karl@people.example>", "And on Sundays?", {}, "Tue, 15 Dec 2026 08:00:00 +0100");
        auto const second = run_ok(1, 1);
        ASSERT_EQ(second.summary, "1 new: 1 need you (1 reply drafted), 0 worth knowing, 0 handled.");
        decide_every_waiting(DecideAction::Skip);
        ASSERT_EQ(smtp->messages().size(), 1u);
    }

    void renumber(std::uint32_t uid_validity) { ASSERT_EQ(dovecot->renumber_inbox(AiosmtpdServer::user, uid_validity), ""); }

    // Nothing more went out; the answered question has its one reply, and the skipped one's
    // redraft alone waits, for the person, without an error.
    void expect_only_the_skipped_reply_waits()
    {
        EXPECT_EQ(smtp->messages().size(), 1u);
        EXPECT_EQ(number("SELECT COUNT(*) FROM sent"), 1);
        EXPECT_EQ(number("SELECT COUNT(*) FROM approvals WHERE subject = 'Opening hours?'"), 1);
        auto const drafts = waiting();
        ASSERT_EQ(drafts.size(), 1u);
        EXPECT_EQ(drafts[0].subject, "And on Sundays?");
        EXPECT_EQ(drafts[0].error, std::nullopt);
    }
};

// The first run after the renumbering reads one mail (its byte budget), the next run the other.
// The second compares against the cursor the first saved, in the new numbering.
TEST_F(KarlRenumberedTest, MailReadAgainOverSeveralRunsFindsItsSentAndSkippedReplies)
{
    answer_then_skip_karl();
    trust("ask-new");
    renumber(4242);
    TriageOptions one_mail;
    one_mail.reading_budget = 1;
    auto const first = run_ok(1, 0, one_mail);
    EXPECT_EQ(first.summary, "1 new: 1 need you, 0 worth knowing, 0 handled. More is waiting for the next run.");
    auto const second = run_ok(1, 0, one_mail);
    EXPECT_EQ(second.summary, "1 new: 1 need you (1 reply drafted), 0 worth knowing, 0 handled.");
    expect_only_the_skipped_reply_waits();
}

// The saved state holds another address's place when the mailbox karl@ wrote to comes back:
// robin@'s mailbox removed, bea@'s added and read, bea@'s removed, robin@'s inbox renumbered,
// robin@'s mailbox added back.
TEST_F(KarlRenumberedTest, AnotherAddressReadInBetweenChangesNothing)
{
    answer_then_skip_karl();
    trust("ask-new");
    ASSERT_FALSE(delete_connection(*state->data, mailbox_id).is_error());
    auto const bea = add_mailbox_of(testing::other_user, testing::other_password);
    EXPECT_EQ(run_ok(0, 0).summary, "No new mail.");
    ASSERT_FALSE(delete_connection(*state->data, bea).is_error());
    renumber(4242);
    mailbox_id = connect();

    auto const again = run_ok(2, 0);
    EXPECT_EQ(again.summary, "2 new: 2 need you (1 reply drafted), 0 worth knowing, 0 handled.");
    expect_only_the_skipped_reply_waits();
}

// Each renumbering reads the mail again; the redraft that already waits is found, so one mail
// never has two drafts waiting (which "Select all, Approve" would send twice). A new mail from
// someone never answered still goes as the trust level says.
TEST_F(KarlRenumberedTest, RenumberedTwiceOneMailHasAtMostOneDraft)
{
    answer_then_skip_karl();
    trust("auto");
    renumber(4242);
    EXPECT_EQ(run_ok(2, 0).summary, "2 new: 2 need you (1 reply drafted), 0 worth knowing, 0 handled.");
    renumber(4343);
    auto const again = run_ok(2, 0);
    EXPECT_EQ(again.summary, "2 new: 2 need you, 0 worth knowing, 0 handled.");
    auto const items = mail_items(again.id);
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0]["drafted"], true);
    EXPECT_EQ(items[1]["drafted"], true);
    expect_only_the_skipped_reply_waits();

    seed_question("Lena <lena@people.example>", "A table for four?", {}, "Wed, 16 Dec 2026 07:00:00 +0100");
    auto const lena = run_ok(1, 0);
    EXPECT_EQ(lena.summary, "1 new: 1 need you (1 reply drafted), 0 worth knowing, 0 handled.");
    ASSERT_TRUE(testing::wait_until([&] { return finished_sends.load() == 2; }, 60s));
    EXPECT_EQ(text("SELECT status FROM approvals WHERE to_addr = 'lena@people.example'"), "sent");
    EXPECT_EQ(smtp->messages().size(), 2u);
    EXPECT_EQ(waiting().size(), 1u);
}

// The server renumbers the inbox (a new UIDVALIDITY), so the run reads the last two days again.
// A reply the person skipped is drafted again but waits for the person; so does the reply to bob@'s
// answered mail, which has neither a Message-ID nor a Date: it says of itself no more than another
// mail of his with the same subject would. A reply sent to a mail with a Message-ID is found and
// not drafted again.
class InboxRenumberedTest : public testing::RepliesDecidedTest, public ::testing::WithParamInterface<char const*> { };

TEST_P(InboxRenumberedTest, RepliesThatMayRepeatASentOrSkippedOneWaitForThePerson)
{
    trust("ask");
    answer_bob_and_carol();
    skip_their_next_questions();
    auto const announced = phone->announced().size();

    trust(GetParam());
    ASSERT_EQ(dovecot->renumber_inbox(AiosmtpdServer::user, 4242), "");
    auto const again = run_ok(4, 3);
    EXPECT_EQ(again.summary, "4 new: 4 need you (3 replies drafted), 0 worth knowing, 0 handled.");

    // bob@'s answered question and his skipped one, and carol@'s skipped one: drafted, waiting,
    // and announced as any waiting reply. carol@'s answered one has its reply.
    auto const drafts = waiting();
    EXPECT_EQ(drafts.size(), 3u);
    for (auto const& draft : drafts)
        EXPECT_EQ(draft.error, std::nullopt) << draft.subject.value_or("");
    EXPECT_EQ(number("SELECT COUNT(*) FROM approvals WHERE status = 'pending' AND to_addr = 'bob@people.example'"), 2);
    EXPECT_EQ(number("SELECT COUNT(*) FROM approvals WHERE status = 'pending' AND stage_key = 'reply:<invoice-2@people.example>'"), 1);
    EXPECT_EQ(phone->announced().size(), announced + 3);
    // Nothing more went out.
    EXPECT_EQ(number("SELECT COUNT(*) FROM sent"), 2);
    EXPECT_EQ(smtp->messages().size(), 2u);
}

INSTANTIATE_TEST_SUITE_P(Trust, InboxRenumberedTest, ::testing::Values("ask-new", "auto"),
    [](::testing::TestParamInfo<char const*> const& param_info) { return std::string(param_info.param) == "auto" ? "Auto" : "AskNew"; });

}
}
