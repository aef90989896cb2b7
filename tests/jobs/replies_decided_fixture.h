#pragma once

// Triage runs whose replies go out for real: the SMTP peer's user's mailbox on a real Dovecot, the
// real email sender registered, and a real aiosmtpd that receives what is sent. The person's
// decisions are taken through the approval queue as the window takes them.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "approvals/approval.h"
#include "approvals/approval_decision.h"
#include "support/aiosmtpd_server.h"
#include "support/test_certificates.h"
#include "triage_fixture.h"

namespace welkinor::testing {

// A second user on the same Dovecot, whose mailbox the tests connect in between.
inline constexpr char const* other_user = "bea@example.com";
inline constexpr char const* other_password = "bea-password";

class RepliesDecidedTest : public TriageTest {
protected:
    void SetUp() override;

    // A Dovecot with the SMTP peer's user and bea@, whose inboxes report `inbox_uid_validity`.
    std::unique_ptr<DovecotServer> start_dovecot() const;

    std::int64_t connect();
    void trust(std::string_view level);

    // A question from `from`: with a Message-ID when `message_id` is not empty, and with a Date
    // when `date` is not empty (RFC 5322 form).
    void seed_question(std::string_view from, std::string_view subject, std::string_view message_id = {},
        std::string_view date = {}, std::string_view body = default_question);

    // The model's answers for a run of `mails` mails, every one of which wants a reply, of which
    // `drafts` are drafted; a run that reads nothing asks nothing. A draft asked for beyond them
    // is answered with the provider's one-word default, so a run that drafts more than expected
    // shows in what waits and goes out rather than failing.
    void script(int mails, int drafts);
    RunSummary run_ok(int mails, int drafts, TriageOptions options = {});

    std::vector<Approval> waiting();
    void decide_every_waiting(DecideAction action);

    // A question seeded as `seed_question` does, read alone (the mailbox connected first when it is
    // not yet), and its reply approved and sent.
    void answer_alone(std::string_view from, std::string_view subject, std::string_view message_id = {},
        std::string_view date = {}, std::string_view body = default_question);

    // Answers bob@ (no Message-ID) and carol@ (with one): both replies approved and sent.
    void answer_bob_and_carol();
    // Then bob@ and carol@ write again, and the person skips both drafted replies.
    void skip_their_next_questions();

    static constexpr std::string_view default_question = "Could you answer this?";

    // Set before SetUp to have every user's inbox report it; none: Dovecot picks each inbox's own.
    std::optional<std::uint32_t> inbox_uid_validity;
    TestCertificates certificates;
    std::unique_ptr<AiosmtpdServer> smtp;
    std::atomic<int> finished_sends { 0 };
};

}
