// The person's decisions about replies hold however the inbox is read again: a mailbox removed
// and added back goes on where its triage left off, and a reply the person skipped, or one that
// cannot be told from a reply already sent, never goes out without the person.
// Runs against a real Dovecot; replies go out through the email sender to a real aiosmtpd.

#include <atomic>
#include <chrono>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "approvals/approval.h"
#include "approvals/approval_decision.h"
#include "approvals/approval_mailbox.h"
#include "data/connections.h"
#include "mail/email_sender.h"
#include "support/aiosmtpd_server.h"
#include "support/run_task.h"
#include "support/test_certificates.h"
#include "support/wait_until.h"
#include "triage_fixture.h"

namespace welkinor {
namespace {

using namespace std::chrono_literals;
using testing::AiosmtpdServer;

// The mailbox of the SMTP peer's user on Dovecot, with the real email sender registered.
class RepliesDecidedTest : public testing::TriageTest {
protected:
    void SetUp() override
    {
        TriageTest::SetUp();
        testing::DovecotOptions options;
        options.users = { { AiosmtpdServer::user, AiosmtpdServer::password } };
        dovecot = std::make_unique<testing::DovecotServer>(std::move(options));
        ASSERT_EQ(dovecot->failure(), "");
        ASSERT_TRUE(certificates.made());
        smtp = std::make_unique<AiosmtpdServer>(certificates);
        smtp_server = MailServer { "127.0.0.1", smtp->plain_port(), Security::Plain };
        EmailSendOptions sending(std::make_shared<SentCopyQueue>());
        sending.recheck_delay = 10ms;
        sending.after_finishing = [this](std::int64_t) { ++finished_sends; };
        register_sender(*approvals, "email", std::make_shared<EmailSender>(runtime, state->data, sending));
        choose_ai();
    }

    std::int64_t connect() { return add_mailbox_of(AiosmtpdServer::user, AiosmtpdServer::password, "Robin Ash"); }

    void trust(std::string_view level) { must(fmt::format("UPDATE jobs SET trust = '{}' WHERE id = 'inbox-triage'", level)); }

    // A question from `from`; with a Message-ID when `message_id` is not empty.
    void seed_question(std::string_view from, std::string_view subject, std::string_view message_id = {})
    {
        auto const id_line = message_id.empty() ? std::string() : fmt::format("Message-ID: {}\r\n", message_id);
        dovecot->seed_inbox(AiosmtpdServer::user,
            fmt::format("From: {}\r\nTo: {}\r\nSubject: {}\r\n{}\r\nCould you answer this?\r\n", from,
                AiosmtpdServer::user, subject, id_line),
            ++seeded);
    }

    // The model's answers for a run of `mails` mails, every one of which wants a reply, of which
    // `drafts` are drafted; a run that reads nothing asks nothing.
    void script(int mails, int drafts)
    {
        std::string sorted;
        for (int id = 1; id <= mails; ++id)
            sorted += fmt::format(R"({}{{"id": {}, "bucket": "needs_you", "reply": true, "reason": "asks"}})",
                id == 1 ? "" : ",", id);
        if (mails > 0)
            answer("[" + sorted + "]");
        for (int draft = 1; draft <= drafts; ++draft)
            answer(fmt::format("Answer number {}.", draft));
    }

    RunSummary run_ok(int mails, int drafts)
    {
        script(mails, drafts);
        auto const finished = run(false);
        EXPECT_EQ(finished.status, "ok") << finished.error.value_or("");
        return finished;
    }

    std::vector<Approval> waiting()
    {
        auto const found = load_approvals(*state->data, "pending", std::nullopt);
        EXPECT_FALSE(found.is_error());
        return found.is_error() ? std::vector<Approval>() : found.value();
    }

    void decide_every_waiting(DecideAction action)
    {
        for (auto const& approval : waiting()) {
            auto const decided = testing::run_task(runtime, decide_approval(approvals, approval.id, action, "app"), 60s);
            ASSERT_TRUE(decided && !decided->is_error()) << (decided ? decided->error().text : "no answer");
        }
    }

    // Answers bob@ (no Message-ID) and carol@ (with one): both replies approved and sent.
    void answer_bob_and_carol()
    {
        seed_question("Bob <bob@people.example>", "Question");
        seed_question("Carol <carol@people.example>", "Invoice", "<invoice-1@people.example>");
        mailbox_id = connect();
        auto const first = run_ok(2, 2);
        ASSERT_EQ(first.summary, "2 new: 2 need you (2 replies drafted), 0 worth knowing, 0 handled.");
        decide_every_waiting(DecideAction::Approve);
        ASSERT_TRUE(testing::wait_until([&] { return finished_sends.load() == 2; }, 60s));
        ASSERT_EQ(smtp->messages().size(), 2u);
    }

    // Then bob@ and carol@ write again, and the person skips both drafted replies.
    void skip_their_next_questions()
    {
        seed_question("Bob <bob@people.example>", "One more question");
        seed_question("Carol <carol@people.example>", "Second invoice", "<invoice-2@people.example>");
        auto const second = run_ok(2, 2);
        ASSERT_EQ(second.summary, "2 new: 2 need you (2 replies drafted), 0 worth knowing, 0 handled.");
        ASSERT_EQ(waiting().size(), 2u);
        decide_every_waiting(DecideAction::Skip);
        ASSERT_EQ(number("SELECT COUNT(*) FROM approvals WHERE status = 'rejected'"), 2);
    }

    testing::TestCertificates certificates;
    std::unique_ptr<AiosmtpdServer> smtp;
    std::atomic<int> finished_sends { 0 };
};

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

// The server renumbers the inbox (a new UIDVALIDITY), so the run reads the last two days again.
// A reply the person skipped is drafted again but waits for the person; so do the replies to mail
// without a Message-ID, whose earlier replies, keyed by the old numbers, cannot be found. A reply
// sent to a mail with a Message-ID is found and not drafted again.
class InboxRenumberedTest : public RepliesDecidedTest, public ::testing::WithParamInterface<char const*> { };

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
