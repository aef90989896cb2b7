// What the phone is told of a triage run's replies: the digest's short text, pushed through a real
// ntfy channel to a fake ntfy server, counts the replies left waiting for the person, never one
// the trust rule sent at once or one sent in an earlier run.
// Runs against a real Dovecot; replies go out through the email sender to a real aiosmtpd.

#include <memory>
#include <ostream>
#include <string>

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

    // The body of the last digest pushed to the phone.
    std::string last_digest_push()
    {
        std::string body;
        for (auto const& request : ntfy.requests()) {
            if (request.body.ends_with("Open Welkinor to see them."))
                body = request.body;
        }
        return body;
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

INSTANTIATE_TEST_SUITE_P(Trust, DigestWaitingTest,
    ::testing::Values(TrustCase { "ask", "; 1 reply waiting for your OK" }, TrustCase { "ask-new", "" },
        TrustCase { "auto", "" }),
    [](::testing::TestParamInfo<TrustCase> const& param_info) {
        std::string name = param_info.param.trust;
        return name == "ask" ? "Ask" : name == "auto" ? "Auto" : "AskNew";
    });

}
}
