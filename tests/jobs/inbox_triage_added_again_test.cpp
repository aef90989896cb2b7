// The person's decisions about replies hold however the inbox is read again: a mailbox removed
// and added back goes on where its triage left off, and a reply the person skipped, or one that
// cannot be told from a reply already sent, never goes out without the person.
// Runs against a real Dovecot; replies go out through the email sender to a real aiosmtpd.

#include <chrono>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "approvals/approval_mailbox.h"
#include "data/connections.h"
#include "replies_decided_fixture.h"
#include "support/run_task.h"

namespace welkinor {
namespace {

using namespace std::chrono_literals;
using testing::AiosmtpdServer;
using testing::RepliesDecidedTest;

// The trust level set before the mailbox is removed. Under "ask-new" a draft to someone the job has
// written to goes out at once, so a reply drafted again would go out unasked.
class MailboxAddedBackTest : public RepliesDecidedTest, public ::testing::WithParamInterface<char const*> { };

TEST_P(MailboxAddedBackTest, RepliesThePersonSentOrSkippedAreNotDraftedAgainWhenTheAddressIsAddedBack)
{
    trust("ask");
    answer_bob_and_carol();
    skip_their_next_questions();
    auto const drafts_asked = provider.requests().size();

    trust(GetParam());
    ASSERT_FALSE(delete_connection(*state->data, mailbox_id).is_error());
    mailbox_id = connect();

    // The address goes on where its triage left off: nothing is read again, asked or sent. The
    // model is ready to sort the four mails and draft the two skipped replies again, so that a
    // run reading them again would show in what waits and what goes out.
    script(4, 2);
    auto const again = run(false);
    ASSERT_EQ(again.status, "ok") << again.error.value_or("");
    EXPECT_EQ(again.summary, "No new mail.");
    EXPECT_EQ(provider.requests().size(), drafts_asked);
    EXPECT_EQ(number("SELECT COUNT(*) FROM approvals"), 4);
    EXPECT_EQ(number("SELECT COUNT(*) FROM approvals WHERE status = 'pending'"), 0);
    EXPECT_EQ(smtp->messages().size(), 2u);
}

INSTANTIATE_TEST_SUITE_P(Trust, MailboxAddedBackTest, ::testing::Values("ask-new", "ask"),
    [](::testing::TestParamInfo<char const*> const& param_info) { return std::string(param_info.param) == "ask" ? "Ask" : "AskNew"; });

// Removing a mailbox withdraws the replies waiting for it, and the Remove question says they are
// not written again when the address is added back: the run then reads nothing old, so nothing is
// drafted again, and the next mail to arrive is read alone.
TEST_F(RepliesDecidedTest, WithdrawnRepliesAreNotWrittenAgainAndOnlyMailArrivingLaterIsRead)
{
    trust("ask");
    for (int person = 1; person <= 8; ++person) {
        auto const from = fmt::format("Person {0} <person{0}@people.example>", person);
        auto const subject = fmt::format("Question {}", person);
        if (person % 2 == 0)
            seed_question(from, subject, fmt::format("<question-{}@people.example>", person));
        else
            seed_question(from, subject);
    }
    mailbox_id = connect();
    auto const first = run_ok(8, 5);
    ASSERT_EQ(first.summary, "8 new: 8 need you (5 replies drafted), 0 worth knowing, 0 handled.");
    // The person skips one; four wait, and the Remove question counts them.
    auto const drafts = waiting();
    ASSERT_EQ(drafts.size(), 5u);
    auto const skipped
        = testing::run_task(runtime, decide_approval(approvals, drafts.front().id, DecideAction::Skip, "app"), 60s);
    ASSERT_TRUE(skipped && !skipped->is_error());
    auto const counted = count_waiting_for_mailbox(*state->data, mailbox_id);
    ASSERT_FALSE(counted.is_error());
    ASSERT_EQ(counted.value(), 4);

    ASSERT_FALSE(delete_connection(*state->data, mailbox_id).is_error());
    EXPECT_EQ(number("SELECT COUNT(*) FROM approvals WHERE status = 'pending'"), 0);
    mailbox_id = connect();
    auto const asked = provider.requests().size();

    auto const again = run_ok(0, 0);
    EXPECT_EQ(again.summary, "No new mail.");
    EXPECT_EQ(provider.requests().size(), asked);
    EXPECT_EQ(number("SELECT COUNT(*) FROM approvals"), 5);

    seed_question("Nina <nina@people.example>", "Lunch next week?");
    auto const later = run_ok(1, 1);
    EXPECT_EQ(later.summary, "1 new: 1 need you (1 reply drafted), 0 worth knowing, 0 handled.");
    auto const items = mail_items(later.id);
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0]["subject"], "Lunch next week?");
    ASSERT_EQ(waiting().size(), 1u);
    EXPECT_EQ(waiting().front().to_addr, "nina@people.example");
    EXPECT_EQ(smtp->messages().size(), 0u);
}

// An address added back goes on from its own place also when another address was read in between:
// the reply its removal withdrew is not drafted again. Under "ask-new" a redraft to karl@, whom the
// job has written to, would go out at once.
TEST_F(RepliesDecidedTest, AnAddressAddedBackAfterAnotherWasReadGoesOnFromItsOwnPlace)
{
    trust("ask");
    answer_alone("Karl <karl@people.example>", "Opening hours?", "<hours-1@people.example>");
    seed_question("Karl <karl@people.example>", "And on Sundays?", "<hours-2@people.example>");
    ASSERT_EQ(run_ok(1, 1).summary, "1 new: 1 need you (1 reply drafted), 0 worth knowing, 0 handled.");
    ASSERT_EQ(waiting().size(), 1u);

    trust("ask-new");
    ASSERT_FALSE(delete_connection(*state->data, mailbox_id).is_error());
    auto const bea = add_mailbox_of(testing::other_user, testing::other_password);
    EXPECT_EQ(run_ok(0, 0).summary, "No new mail.");
    ASSERT_FALSE(delete_connection(*state->data, bea).is_error());
    mailbox_id = connect();

    // The model stands ready to sort both mails again, so a run that read them would draft.
    script(2, 0);
    auto const again = run(false);
    ASSERT_EQ(again.status, "ok") << again.error.value_or("");
    EXPECT_EQ(again.summary, "No new mail.");
    EXPECT_EQ(number("SELECT COUNT(*) FROM approvals"), 2);
    EXPECT_EQ(waiting().size(), 0u);
    EXPECT_EQ(smtp->messages().size(), 1u);
}

// A saved state holding the places of eight addresses, p0@ read last and p7@ longest ago; the
// mailbox connected then reads a ninth.
class NinthAddressTest : public RepliesDecidedTest {
protected:
    void SetUp() override
    {
        RepliesDecidedTest::SetUp();
        json::Json others = json::Json::array();
        for (int n = 1; n <= 7; ++n)
            others.push_back(
                json::Json { { "address", fmt::format("p{}@example.com", n) }, { "cursor", json::Json { 7, n } } });
        eight = json::Json { { "mailbox", 99 }, { "mailboxAddress", "p0@example.com" },
            { "cursor", json::Json { 7, 0 } }, { "otherMailboxes", others } };
        must(fmt::format("UPDATE jobs SET state_json = '{}' WHERE id = 'inbox-triage'", json::dump(eight)));
        mailbox_id = connect();
    }

    std::optional<std::string> dropped_log()
    {
        return text("SELECT group_concat(level || ' ' || message, ' | ') FROM log WHERE source = 'inbox-triage' "
                    "AND message LIKE '%dropped%'");
    }

    json::Json saved_state()
    {
        return json::parse(text("SELECT state_json FROM jobs WHERE id = 'inbox-triage'").value_or("")).value();
    }

    static constexpr char const* p7_dropped
        = "info the saved place of p7@example.com in its inbox was dropped, as only the 8 addresses read last keep "
          "theirs: if it is read again, its last two days are read";
    json::Json eight;
};

// The saved state keeps the places of eight addresses. A ninth address read drops the place of the
// one read longest ago, and the run's log names it: added back, it reads its last two days again.
TEST_F(NinthAddressTest, ANinthAddressReadDropsTheOldestPlaceAndTheLogNamesIt)
{
    EXPECT_EQ(run_ok(0, 0).summary, "No new mail.");

    EXPECT_EQ(dropped_log(), p7_dropped);
    auto const saved = saved_state();
    ASSERT_EQ(saved["otherMailboxes"].size(), 7u);
    EXPECT_EQ(saved["otherMailboxes"][0]["address"], "p0@example.com");
    EXPECT_EQ(saved["otherMailboxes"][6]["address"], "p6@example.com");
}

// A dry run remembers no place, so it drops none: the eight places stay and the log says nothing
// of a dropped one. The real run after it still drops p7@'s place and says so.
TEST_F(NinthAddressTest, ADryRunReadingANinthAddressDropsNoPlaceAndLogsNone)
{
    auto const dry = run(true);
    ASSERT_EQ(dry.status, "ok") << dry.error.value_or("");
    EXPECT_EQ(dry.summary, "No new mail.");
    EXPECT_EQ(dropped_log(), std::nullopt);
    EXPECT_EQ(saved_state(), eight);

    EXPECT_EQ(run_ok(0, 0).summary, "No new mail.");
    EXPECT_EQ(dropped_log(), p7_dropped);
}

// Replies withdrawn with their mailbox, with a Message-ID and without, are drafted again when the
// server renumbered the inbox meanwhile, and wait for the person even under "Send without asking":
// the Remove question promised so, and the person may have answered by hand.
TEST_F(RepliesDecidedTest, AWithdrawnReplyDraftedAgainWaitsForThePersonWhateverTheTrust)
{
    trust("ask");
    seed_question("Karl <karl@people.example>", "Opening hours?", "<hours-1@people.example>");
    seed_question("Lena <lena@people.example>", "A table for four?", {}, "Wed, 16 Dec 2026 07:00:00 +0100");
    mailbox_id = connect();
    ASSERT_EQ(run_ok(2, 2).summary, "2 new: 2 need you (2 replies drafted), 0 worth knowing, 0 handled.");

    trust("auto");
    ASSERT_FALSE(delete_connection(*state->data, mailbox_id).is_error());
    ASSERT_EQ(number("SELECT COUNT(*) FROM approvals WHERE status = 'expired'"), 2);
    ASSERT_EQ(dovecot->renumber_inbox(AiosmtpdServer::user, 4242), "");
    mailbox_id = connect();
    auto const announced = phone->announced().size();

    auto const again = run_ok(2, 0);
    EXPECT_EQ(again.summary, "2 new: 2 need you (2 replies drafted), 0 worth knowing, 0 handled.");
    auto const drafts = waiting();
    ASSERT_EQ(drafts.size(), 2u);
    for (auto const& draft : drafts)
        EXPECT_EQ(draft.error, std::nullopt) << draft.subject.value_or("");
    EXPECT_EQ(phone->announced().size(), announced + 2);
    EXPECT_EQ(number("SELECT COUNT(*) FROM sent"), 0);
    EXPECT_EQ(smtp->messages().size(), 0u);
}

}
}
