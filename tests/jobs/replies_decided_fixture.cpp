/*
 * Builds a triage fixture whose replies really go out. SetUp adds a local mail server with two
 * users, a plain SMTP receiver and the real email sender on top of `TriageTest`. Helpers seed
 * questions into the inbox, queue the model's answers, run triage and push every pending approval
 * through `decide_approval`. `finished_sends`, bumped by the sender's `after_finishing` hook, is
 * how helpers wait for a send to complete. `answer_bob_and_carol` waits for an absolute count of
 * two sends, so it must be the first send of the test; `skip_their_next_questions` reuses its
 * connected mailbox and must follow it.
 */
#include "replies_decided_fixture.h"

#include <chrono>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "mail/email_sender.h"
#include "support/run_task.h"
#include "support/wait_until.h"

namespace welkinor::testing {

using namespace std::chrono_literals;

void RepliesDecidedTest::SetUp()
{
    // The base setup runs first; the steps below use `runtime`, `state` and `approvals`, which
    // this class does not declare.
    TriageTest::SetUp();
    dovecot = start_dovecot();
    // An empty `failure()` means the mail server started; the ASSERT ends SetUp early otherwise,
    // and gtest then skips the test body.
    ASSERT_EQ(dovecot->failure(), "");
    ASSERT_TRUE(certificates.made());
    smtp = std::make_unique<AiosmtpdServer>(certificates);
    // The sender reaches the receiver over the plain port, so no TLS handshake is involved in
    // these runs.
    smtp_server = MailServer { "127.0.0.1", smtp->plain_port(), Security::Plain };
    EmailSendOptions sending(std::make_shared<SentCopyQueue>());
    // A short recheck delay keeps each send's wait loop from adding seconds to every test.
    sending.recheck_delay = 10ms;
    // Counts every finished send; the lambda captures `this`, so the sender must not call it after
    // the fixture is gone.
    sending.after_finishing = [this](std::int64_t) { ++finished_sends; };
    // Registers the sender under "email", so approving an email approval in `approvals` hands the
    // reply to this sender.
    register_sender(*approvals, "email", std::make_shared<EmailSender>(runtime, state->data, sending));
    choose_ai();
}

std::unique_ptr<DovecotServer> RepliesDecidedTest::start_dovecot() const
{
    DovecotOptions options;
    // Both users are created up front so tests can connect the second mailbox later without
    // restarting the server.
    options.users = { { AiosmtpdServer::user, AiosmtpdServer::password }, { other_user, other_password } };
    // `inbox_uid_validity` must already be set when SetUp calls this, since it is copied into the
    // options here.
    options.inbox_uid_validity = inbox_uid_validity;
    return std::make_unique<DovecotServer>(std::move(options));
}

std::int64_t RepliesDecidedTest::connect()
{
    return add_mailbox_of(AiosmtpdServer::user, AiosmtpdServer::password, "Robin Ash");
}

void RepliesDecidedTest::trust(std::string_view level)
{
    // Changes the inbox-triage row's trust directly in the database; `level` is placed between
    // single quotes exactly as given.
    must(fmt::format("UPDATE jobs SET trust = '{}' WHERE id = 'inbox-triage'", level));
}

void RepliesDecidedTest::seed_question(std::string_view from, std::string_view subject, std::string_view message_id,
    std::string_view date, std::string_view body)
{
    // An empty argument omits the header entirely, so a test can seed mail without a Message-ID or
    // Date.
    auto const id_line = message_id.empty() ? std::string() : fmt::format("Message-ID: {}\r\n", message_id);
    auto const date_line = date.empty() ? std::string() : fmt::format("Date: {}\r\n", date);
    // Headers go in the order From, To, Subject, then the optional Date and Message-ID lines, then
    // a blank line and the body. `++seeded` gives each message the next number in sequence.
    dovecot->seed_inbox(AiosmtpdServer::user,
        fmt::format("From: {}\r\nTo: {}\r\nSubject: {}\r\n{}{}\r\n{}\r\n", from, AiosmtpdServer::user, subject,
            date_line, id_line, body),
        ++seeded);
}

void RepliesDecidedTest::script(int mails, int drafts)
{
    // Builds the sorting reply as a JSON array with one "needs_you" entry per mail, each asking
    // for a reply. A comma goes before every entry except id 1, so `mails` = 2 gives `[{"id": 1,
    // ...},{"id": 2, ...}]`.
    std::string sorted;
    for (int id = 1; id <= mails; ++id)
        sorted += fmt::format(
            R"({}{{"id": {}, "bucket": "needs_you", "reply": true, "reason": "asks"}})", id == 1 ? "" : ",", id);
    // With no mails the sorting answer is not queued at all, so the draft answers would be the
    // first ones consumed.
    if (mails > 0)
        answer("[" + sorted + "]");
    // Draft answers are queued after the sort answer, in order, so the first draft request gets
    // "Answer number 1.".
    for (int draft = 1; draft <= drafts; ++draft)
        answer(fmt::format("Answer number {}.", draft));
}

RunSummary RepliesDecidedTest::run_ok(int mails, int drafts, TriageOptions options)
{
    script(mails, drafts);
    // The first argument is passed as false; the run's error text is printed only when the status
    // is not "ok".
    auto const finished = run(false, std::move(options));
    EXPECT_EQ(finished.status, "ok") << finished.error.value_or("");
    return finished;
}

std::vector<Approval> RepliesDecidedTest::waiting()
{
    // Loads only "pending" approvals; on a load error the expectation fails and an empty list is
    // returned, so callers see nothing waiting.
    auto const found = load_approvals(*state->data, "pending", std::nullopt);
    EXPECT_FALSE(found.is_error());
    return found.is_error() ? std::vector<Approval>() : found.value();
}

void RepliesDecidedTest::decide_every_waiting(DecideAction action)
{
    for (auto const& approval : waiting()) {
        // Each decision is made as "app" and given 60 seconds; an empty result means the task did
        // not finish in that time.
        auto const decided = run_task(runtime, decide_approval(approvals, approval.id, action, "app"), 60s);
        ASSERT_TRUE(decided && !decided->is_error()) << (decided ? decided->error().text : "no answer");
    }
}

void RepliesDecidedTest::answer_alone(std::string_view from, std::string_view subject, std::string_view message_id,
    std::string_view date, std::string_view body)
{
    seed_question(from, subject, message_id, date, body);
    // A zero `mailbox_id` means no mailbox is connected yet, so repeated calls connect only once.
    if (mailbox_id == 0)
        mailbox_id = connect();
    // The count is captured before the run so the wait below looks for exactly one more send,
    // however many came earlier.
    auto const sends = finished_sends.load();
    auto const read = run_ok(1, 1);
    // The summary pins the run to a single new mail with one drafted reply; any other mail left in
    // the inbox would change it.
    ASSERT_EQ(read.summary, "1 new: 1 need you (1 reply drafted), 0 worth knowing, 0 handled.");
    decide_every_waiting(DecideAction::Approve);
    ASSERT_TRUE(wait_until([&] { return finished_sends.load() == sends + 1; }, 60s));
}

void RepliesDecidedTest::answer_bob_and_carol()
{
    seed_question("Bob <bob@people.example>", "Question");
    seed_question("Carol <carol@people.example>", "Invoice", "<invoice-1@people.example>");
    mailbox_id = connect();
    auto const first = run_ok(2, 2);
    ASSERT_EQ(first.summary, "2 new: 2 need you (2 replies drafted), 0 worth knowing, 0 handled.");
    decide_every_waiting(DecideAction::Approve);
    // Waits for an absolute total of two sends, which holds only if no send finished earlier in
    // the test.
    ASSERT_TRUE(wait_until([&] { return finished_sends.load() == 2; }, 60s));
    ASSERT_EQ(smtp->messages().size(), 2u);
}

void RepliesDecidedTest::skip_their_next_questions()
{
    seed_question("Bob <bob@people.example>", "One more question");
    seed_question("Carol <carol@people.example>", "Second invoice", "<invoice-2@people.example>");
    // Reuses the mailbox connected by `answer_bob_and_carol`; only the two new questions count as
    // new.
    auto const second = run_ok(2, 2);
    ASSERT_EQ(second.summary, "2 new: 2 need you (2 replies drafted), 0 worth knowing, 0 handled.");
    ASSERT_EQ(waiting().size(), 2u);
    decide_every_waiting(DecideAction::Skip);
    // Skipping stores an approval as 'rejected'; the two earlier approved replies are not in that
    // count.
    ASSERT_EQ(number("SELECT COUNT(*) FROM approvals WHERE status = 'rejected'"), 2);
}

}
