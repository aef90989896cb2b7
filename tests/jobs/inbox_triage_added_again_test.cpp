// A mailbox removed and added again is the same inbox: mail it has answered is not answered again.
// Runs against a real Dovecot, replies go out through the email sender to a real aiosmtpd.

#include <atomic>
#include <chrono>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "approvals/approval.h"
#include "approvals/approval_decision.h"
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

// The trust level of the job. Under "ask-new" a new draft to someone the job has written to
// before goes out at once, so answering a mail again would send a second reply unasked.
class MailboxAddedAgainTest : public testing::TriageTest, public ::testing::WithParamInterface<char const*> {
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
        must(fmt::format("UPDATE jobs SET trust = '{}' WHERE id = 'inbox-triage'", GetParam()));
    }

    std::int64_t connect() { return add_mailbox_of(AiosmtpdServer::user, AiosmtpdServer::password, "Robin Ash"); }

    // The sorting answer for the two mails, both of which want a reply; then the drafts asked
    // for, if any are.
    void answer_run()
    {
        answer(R"([{"id": 1, "bucket": "needs_you", "reply": true, "reason": "asks to meet"},
{"id": 2, "bucket": "needs_you", "reply": true, "reason": "asks about an invoice"}])");
        answer("Yes, let us meet.");
        answer("Yes, it arrived.");
    }

    testing::TestCertificates certificates;
    std::unique_ptr<AiosmtpdServer> smtp;
    std::atomic<int> finished_sends { 0 };
};

TEST_P(MailboxAddedAgainTest, ARepliedMailIsNotAnsweredAgainAfterItsAddressIsRemovedAndAddedAgain)
{
    std::string const user = AiosmtpdServer::user;
    // bob@'s mail has no Message-ID, so only its place in the inbox names it; carol@'s has one.
    dovecot->seed_inbox(user,
        fmt::format("From: Bob <bob@people.example>\r\nTo: {}\r\nSubject: Question\r\n\r\nCan we meet?\r\n", user), ++seeded);
    dovecot->seed_inbox(user,
        fmt::format("From: Carol <carol@people.example>\r\nTo: {}\r\nSubject: Invoice\r\n"
                    "Message-ID: <invoice-1@people.example>\r\n\r\nDid my invoice arrive?\r\n",
            user),
        ++seeded);
    mailbox_id = connect();

    answer_run();
    auto const first = run(false);
    ASSERT_EQ(first.status, "ok") << first.error.value_or("");
    EXPECT_EQ(first.summary, "2 new: 2 need you (2 replies drafted), 0 worth knowing, 0 handled.");
    // Nobody was written to before, so both wait under either trust level; the person approves.
    auto const waiting = load_approvals(*state->data, "pending", std::nullopt);
    ASSERT_FALSE(waiting.is_error());
    ASSERT_EQ(waiting->size(), 2u);
    for (auto const& approval : waiting.value()) {
        auto const decided = testing::run_task(runtime, decide_approval(approvals, approval.id, DecideAction::Approve, "app"), 60s);
        ASSERT_TRUE(decided && !decided->is_error()) << (decided ? decided->error().text : "no answer");
        EXPECT_EQ(decided->value().status, "sent");
    }
    ASSERT_TRUE(testing::wait_until([&] { return finished_sends.load() == 2; }, 60s));
    ASSERT_EQ(smtp->messages().size(), 2u);

    // Removed as the Remove button removes it, then connected again.
    ASSERT_FALSE(delete_connection(*state->data, mailbox_id).is_error());
    mailbox_id = connect();

    // The new connection reads the last two days again and finds both mails answered.
    answer_run();
    auto const again = run(false);
    ASSERT_EQ(again.status, "ok") << again.error.value_or("");
    EXPECT_EQ(again.summary, "2 new: 2 need you, 0 worth knowing, 0 handled.");
    auto const items = mail_items(again.id);
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0]["drafted"], true);
    EXPECT_EQ(items[1]["drafted"], true);
    // Only the sorting was asked for: no draft was written, none waits, nothing more went out.
    EXPECT_EQ(provider.requests().size(), 4u);
    EXPECT_EQ(number("SELECT COUNT(*) FROM approvals"), 2);
    EXPECT_EQ(number("SELECT COUNT(*) FROM approvals WHERE status = 'sent'"), 2);
    EXPECT_EQ(smtp->messages().size(), 2u);
}

INSTANTIATE_TEST_SUITE_P(Trust, MailboxAddedAgainTest, ::testing::Values("ask-new", "ask"),
    [](::testing::TestParamInfo<char const*> const& param_info) { return std::string(param_info.param) == "ask" ? "Ask" : "AskNew"; });

}
}
