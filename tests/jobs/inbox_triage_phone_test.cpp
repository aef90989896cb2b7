// What the phone is told of a triage run's replies: the digest's short text, pushed through a real
// ntfy channel to a fake ntfy server, counts the replies left waiting for the person, never one
// the trust rule sent at once or one sent in an earlier run.
// Runs against a real Dovecot; replies go out through the email sender to a real aiosmtpd.

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "phone/ntfy_connection.h"
#include "phone/ntfy_notifier.h"
#include "replies_decided_fixture.h"
#include "support/fake_ntfy_server.h"

namespace welkinor {
namespace {

struct TrustCase {
    char const* trust;
    // The short text's waiting part after the run, which holds one new mail from a known contact
    // and one read again whose reply went out in an earlier run.
    char const* waiting_part;
    // The replies left waiting after a run that drafts five new mails ahead of one whose reply
    // waits from an earlier run.
    int waiting_past_the_cap;
};

void PrintTo(TrustCase const& trust_case, std::ostream* out) { *out << trust_case.trust; }

class DigestWaitingTest : public testing::RepliesDecidedTest, public ::testing::WithParamInterface<TrustCase> {
protected:
    void SetUp() override
    {
        RepliesDecidedTest::SetUp();
        register_notifier(*approvals, std::make_shared<NtfyNotifier>(runtime, state->data));
        auto const set_up = ntfy_setup(*state->data, ntfy.base_url(), "welkinor-digest-topic-1234");
        ASSERT_FALSE(set_up.is_error()) << set_up.error().text;
    }

    // The bodies of the digests pushed to the phone, in order.
    std::vector<std::string> digest_pushes()
    {
        std::vector<std::string> bodies;
        for (auto const& request : ntfy.requests()) {
            if (request.body.ends_with("Open Welkinor to see them."))
                bodies.push_back(request.body);
        }
        return bodies;
    }

    std::string last_digest_push()
    {
        auto const bodies = digest_pushes();
        return bodies.empty() ? std::string() : bodies.back();
    }

    // karl@'s question is drafted under "ask" and its reply left waiting. Under the case's trust
    // level the inbox is then read again from its start holding `copies` copies of it (one mail
    // delivered that many times): each copy is marked "reply drafted", no new draft is written,
    // and the phone counts the one reply that waits.
    void expect_the_waiting_reply_counted_once(int copies)
    {
        trust("ask");
        seed_question("Karl <karl@people.example>", "Opening hours?");
        mailbox_id = connect();
        ASSERT_EQ(run_ok(1, 1).summary, "1 new: 1 need you (1 reply drafted), 0 worth knowing, 0 handled.");

        trust(GetParam().trust);
        for (int copy = 2; copy <= copies; ++copy)
            seed_question("Karl <karl@people.example>", "Opening hours?");
        must("UPDATE jobs SET state_json = '{}' WHERE id = 'inbox-triage'");
        auto const pushed = digest_pushes().size();
        auto const again = run_ok(copies, 0);
        ASSERT_EQ(again.summary, fmt::format("{0} new: {0} need you, 0 worth knowing, 0 handled.", copies));
        std::string digest = fmt::format("🔴 Needs you ({})", copies);
        for (int copy = 1; copy <= copies; ++copy)
            digest += "\n• Karl: Opening hours? — asks ✍ reply drafted";
        EXPECT_EQ(digest_item(again.id), digest);
        ASSERT_EQ(digest_pushes().size(), pushed + 1);
        EXPECT_EQ(last_digest_push(),
            fmt::format("{} need you, 0 worth knowing, 0 handled; 1 reply waiting for your OK. Open Welkinor to see them.", copies));
        EXPECT_EQ(number("SELECT COUNT(*) FROM approvals WHERE status = 'pending'"), 1);
    }

    testing::FakeNtfyServer ntfy;
};

TEST_P(DigestWaitingTest, TheShortTextCountsTheRepliesLeftWaiting)
{
    // karl@ is answered once, so the job has written to him.
    trust("ask");
    answer_alone("Karl <karl@people.example>", "Opening hours?", "<hours-1@people.example>");

    // He writes again; the saved place is lost, so the answered mail is read again beside it.
    trust(GetParam().trust);
    seed_question("Karl <karl@people.example>", "And on Sundays?", "<hours-2@people.example>");
    must("UPDATE jobs SET state_json = '{}' WHERE id = 'inbox-triage'");
    auto const again = run_ok(2, 1);
    ASSERT_EQ(again.summary, "2 new: 2 need you (1 reply drafted), 0 worth knowing, 0 handled.");

    auto const pending = number("SELECT COUNT(*) FROM approvals WHERE status = 'pending'");
    EXPECT_EQ(last_digest_push(),
        fmt::format("2 need you, 0 worth knowing, 0 handled{}. Open Welkinor to see them.", GetParam().waiting_part));
    EXPECT_EQ(GetParam().waiting_part == std::string() ? 0 : 1, pending);
}

// A mail read again whose reply still waits from an earlier run: it is marked and counted, whatever
// the trust level, as that reply waits for the person still.
TEST_P(DigestWaitingTest, AReplyStillWaitingFromAnEarlierRunIsCounted) { expect_the_waiting_reply_counted_once(1); }

// One mail delivered twice, neither copy with a Message-ID nor a Date: the reply waiting from an
// earlier run answers both copies read again, and the phone counts it once, whatever the trust
// level.
TEST_P(DigestWaitingTest, OneMailDeliveredTwiceIsCountedOnce) { expect_the_waiting_reply_counted_once(2); }

// Five new mails take the five drafts of a run; the sixth, read after them, already has a reply
// waiting from an earlier run. It costs no model request, and is marked and counted all the same.
TEST_P(DigestWaitingTest, PastTheFiveDraftsOfARunAReplyStillWaitingIsCounted)
{
    trust("ask");
    for (int n = 1; n <= 5; ++n)
        seed_question(fmt::format("Client {0} <client{0}@people.example>", n), fmt::format("Question {}", n));
    seed_question("Karl <karl@people.example>", "Opening hours?");
    mailbox_id = connect();
    // At first only karl@'s mail wants a reply.
    answer(R"([{"id": 1, "bucket": "worth_knowing", "reply": false, "reason": "says hello"},
{"id": 2, "bucket": "worth_knowing", "reply": false, "reason": "says hello"},
{"id": 3, "bucket": "worth_knowing", "reply": false, "reason": "says hello"},
{"id": 4, "bucket": "worth_knowing", "reply": false, "reason": "says hello"},
{"id": 5, "bucket": "worth_knowing", "reply": false, "reason": "says hello"},
{"id": 6, "bucket": "needs_you", "reply": true, "reason": "asks"}])");
    answer("Open from nine to five.");
    auto const first = run(false);
    ASSERT_EQ(first.summary, "6 new: 1 need you (1 reply drafted), 5 worth knowing, 0 handled.") << first.error.value_or("");

    // Read again, every mail wants a reply.
    trust(GetParam().trust);
    must("UPDATE jobs SET state_json = '{}' WHERE id = 'inbox-triage'");
    auto const requests = provider.requests().size();
    auto const pushed = digest_pushes().size();
    auto const again = run_ok(6, 5);
    ASSERT_EQ(again.summary, "6 new: 6 need you (5 replies drafted), 0 worth knowing, 0 handled.");
    EXPECT_EQ(provider.requests().size(), requests + 6);
    auto const items = mail_items(again.id);
    ASSERT_EQ(items.size(), 6u);
    EXPECT_EQ(items[5]["drafted"], true);
    auto const waits = GetParam().waiting_past_the_cap;
    ASSERT_EQ(digest_pushes().size(), pushed + 1);
    EXPECT_EQ(last_digest_push(),
        fmt::format("6 need you, 0 worth knowing, 0 handled; {} {} waiting for your OK. Open Welkinor to see them.", waits,
            waits == 1 ? "reply" : "replies"));
    EXPECT_EQ(number("SELECT COUNT(*) FROM approvals WHERE status = 'pending'"), waits);
}

INSTANTIATE_TEST_SUITE_P(Trust, DigestWaitingTest,
    ::testing::Values(TrustCase { "ask", "; 1 reply waiting for your OK", 6 }, TrustCase { "ask-new", "", 6 },
        TrustCase { "auto", "", 1 }),
    [](::testing::TestParamInfo<TrustCase> const& param_info) {
        std::string name = param_info.param.trust;
        return name == "ask" ? "Ask" : name == "auto" ? "Auto" : "AskNew";
    });

}
}
