/*
 * Tests decide_approval end to end against an in-memory approvals state. Each test seeds approval
 * rows and registers a scripted sender next to two recording notifiers. It then runs a decision to
 * completion, or starts one without waiting, and checks the returned approval, the stored row, the
 * `sent` table, the log and the card updates. Card updates come from a task of their own, so
 * checks on them poll with wait_until before comparing. Held sends (a closed RecordingSender gate,
 * or StalledSender) let a test see the approval in `sending` and race a second decision or a
 * cancellation against it.
 */
#include <atomic>
#include <optional>
#include <stdexcept>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "approval_fakes.h"
#include "approval_fixture.h"
#include "approvals/approval_decision.h"
#include "support/run_task.h"
#include "support/wait_until.h"

namespace welkinor {
namespace {

using testing::LogRow;
using testing::RecordingNotifier;
using testing::RecordingSender;

// A sender whose send throws, as a fault deep in a library would.
class ThrowingSender final : public ApprovalSender {
public:
    // The throw happens when the decision first resumes this coroutine, so the exception comes out
    // of the awaited send. The test expects it reported as "The send failed: " followed by the
    // exception's message.
    asio::awaitable<Result<SentMessage>> send(Approval) override
    {
        throw std::runtime_error("the keyring went away");
        co_return Error { "unreachable" };
    }
};

// A sender whose send waits on its server until its task is cancelled.
class StalledSender final : public ApprovalSender {
public:
    // The timer runs on the coroutine's own executor and is armed for an hour, far longer than any
    // test waits, so only cancelling the deciding task ends the wait. `started` is set before
    // waiting, so once it reads true the approval already stands as `sending`.
    asio::awaitable<Result<SentMessage>> send(Approval) override
    {
        asio::steady_timer silence(co_await asio::this_coro::executor, std::chrono::hours(1));
        started.store(true);
        co_await silence.async_wait(asio::use_awaitable);
        co_return SentMessage { "<late@x>", {} };
    }

    // Atomic because the test thread polls it while the send runs on the runtime.
    std::atomic<bool> started { false };
};

// Every test gets two notifiers, "telegram" (phone) and "ntfy" (push), with empty scripts, so
// their card updates succeed. No sender is registered here; tests add one through use_sender or
// register_sender.
class ApprovalDecisionTest : public testing::ApprovalsTest {
protected:
    ApprovalDecisionTest()
    {
        register_notifier(*state, phone);
        register_notifier(*state, push);
    }

    // Registers under "email", the kind every seeded row gets, and hands the sender back so the
    // test can keep reading its counters.
    std::shared_ptr<RecordingSender> use_sender(std::shared_ptr<RecordingSender> sender)
    {
        register_sender(*state, "email", sender);
        return sender;
    }

    // Starts a decision without waiting for it.
    std::shared_ptr<testing::TaskOutcome<Result<Approval>>> start(std::int64_t id, DecideAction action)
    {
        // The outcome is shared with the spawned task so it outlives this call; finish later reads
        // its `done` flag and stored value.
        auto outcome = std::make_shared<testing::TaskOutcome<Result<Approval>>>();
        spawn(runtime, "decision", testing::capture_outcome(decide_approval(state, id, action, "app"), outcome));
        return outcome;
    }

    // Polls for up to ten seconds. If the task stored no value, it answers an Error "no answer",
    // so the test's assertions fail instead of dereferencing nothing.
    Result<Approval> finish(testing::TaskOutcome<Result<Approval>>& outcome)
    {
        EXPECT_TRUE(testing::wait_until([&] { return outcome.done.load(); }, std::chrono::seconds(10)));
        return outcome.value.value_or(Error { "no answer" });
    }

    std::shared_ptr<RecordingNotifier> phone
        = std::make_shared<RecordingNotifier>("telegram", RecordingNotifier::Script {});
    std::shared_ptr<RecordingNotifier> push = std::make_shared<RecordingNotifier>("ntfy", RecordingNotifier::Script {});
};

TEST_F(ApprovalDecisionTest, ApprovingSendsOnceRecordsTheSendAndUpdatesEveryCard)
{
    auto const sender = use_sender(std::make_shared<RecordingSender>("<abc@mail>"));
    auto const id = insert({ .stage_key = "inv-7:1" });
    // The sender's follow-up (filing a copy) starts only once the send is on record, so a stop
    // during it cannot bring the approval back as waiting.
    std::vector<std::string> at_follow_up;
    // The hook runs during the sender's follow-up and notes the row status and the `sent` count at
    // that moment. The expected "sent 1" shows the row was already `sent` with one record before
    // the follow-up began.
    sender->on_after_recorded([&] {
        at_follow_up.push_back(fmt::format("{} {}", stored(id).status, count("SELECT count(*) FROM sent")));
    });

    auto const answer = decide(id, DecideAction::Approve);
    ASSERT_FALSE(answer.is_error()) << answer.error().text;
    EXPECT_EQ(answer->status, "sent");
    EXPECT_EQ(answer->decided_via, "app");
    EXPECT_TRUE(answer->decided_at.has_value());
    EXPECT_EQ(answer->error, std::nullopt);

    // The sender saw the approval as moved to sending.
    ASSERT_EQ(sender->sent().size(), 1u);
    // The sender gets the row as it stood after moving to `sending`, carrying the seeded body.
    EXPECT_EQ(sender->sent()[0].status, "sending");
    EXPECT_EQ(sender->sent()[0].body, "See you at noon.");

    // The `sent` row carries the job, the recipient, the message id returned by the sender and the
    // stage key. The job and recipient come from ApprovalSeed's defaults, as this query expects.
    EXPECT_EQ(count(fmt::format("SELECT count(*) FROM sent WHERE approval_id = {} AND job_id = 'inbox-triage' AND "
                                "to_addr = 'ann@example.com' AND message_id = '<abc@mail>' AND stage_key = 'inv-7:1'",
                  id)),
        1);
    auto const cards = std::vector<std::pair<std::int64_t, std::string>> { { id, "sent" } };
    // The cards are updated after the answer, by a task of their own.
    ASSERT_TRUE(testing::wait_until([&] { return push->updated().size() == 1; }));
    EXPECT_EQ(phone->updated(), cards);
    EXPECT_EQ(push->updated(), cards);
    EXPECT_EQ(at_follow_up, std::vector<std::string> { "sent 1" });

    // Once more: refused, nothing sent again, no card touched.
    auto const again = decide(id, DecideAction::Approve);
    ASSERT_TRUE(again.is_error());
    EXPECT_EQ(again.error().text, "This was already sent.");
    // The repeated approval is refused before the sender is reached, so neither the send count nor
    // the follow-up count moves past 1.
    EXPECT_EQ(sender->started(), 1);
    EXPECT_EQ(sender->followed_up(), 1);
    EXPECT_EQ(phone->updated().size(), 1u);
}

TEST_F(ApprovalDecisionTest, ASendWithoutRecipientOrMessageIdIsRecordedWithEmptyValues)
{
    // No message id from the sender and no recipient in the seed. The record stores '' for
    // to_addr, but NULL for message_id and for the unset stage key.
    use_sender(std::make_shared<RecordingSender>(std::nullopt));
    auto const id = insert({ .to_addr = std::nullopt });
    ASSERT_FALSE(decide(id, DecideAction::Approve).is_error());
    EXPECT_EQ(count("SELECT count(*) FROM sent WHERE to_addr = '' AND message_id IS NULL AND stage_key IS NULL"), 1);
}

TEST_F(ApprovalDecisionTest, SkippingRejectsAWaitingApprovalOnly)
{
    auto const id = insert({});
    auto const skipped = decide(id, DecideAction::Skip, "phone");
    ASSERT_FALSE(skipped.is_error()) << skipped.error().text;
    EXPECT_EQ(skipped->status, "rejected");
    EXPECT_EQ(skipped->decided_via, "phone");
    EXPECT_TRUE(skipped->decided_at.has_value());
    ASSERT_TRUE(testing::wait_until([&] { return phone->updated().size() == 1; }));
    EXPECT_EQ(phone->updated(), (std::vector<std::pair<std::int64_t, std::string>> { { id, "rejected" } }));

    // A rejected approval answers an approval attempt with "already skipped", not with the send
    // message.
    auto const approve_skipped = decide(id, DecideAction::Approve);
    ASSERT_TRUE(approve_skipped.is_error());
    EXPECT_EQ(approve_skipped.error().text, "This was already skipped.");

    // A dry run's approval cannot be approved, but it can be skipped.
    auto const dry = insert({ .dry_run = true });
    auto const refused = decide(dry, DecideAction::Approve);
    ASSERT_TRUE(refused.is_error());
    EXPECT_EQ(refused.error().text, "This came from a dry run, so it cannot be sent.");
    // The dry-run refusal leaves the row untouched: still pending, with no decision time.
    EXPECT_EQ(stored(dry).status, "pending");
    EXPECT_EQ(stored(dry).decided_at, std::nullopt);
    EXPECT_EQ(decide(dry, DecideAction::Skip)->status, "rejected");

    // Id 777 was never inserted, so the decision fails with the "item #777" message before
    // touching any card.
    auto const missing = decide(777, DecideAction::Skip);
    ASSERT_TRUE(missing.is_error());
    EXPECT_EQ(missing.error().text, "item #777 does not exist");
    // Refused decisions touch no card: only the two skips did.
    ASSERT_TRUE(testing::wait_until([&] { return phone->updated().size() >= 2; }));
    EXPECT_EQ(phone->updated().size(), 2u);
}

TEST_F(ApprovalDecisionTest, ASendThatCannotStartOrFailsWaitsAgainWithItsReason)
{
    struct Case {
        std::string name;
        std::shared_ptr<RecordingSender> sender;
        std::string reason;
    };
    // All cases share one fixture state, so "no sender" must come first, while nothing is
    // registered yet. "sender throws" has no RecordingSender, so the loop registers a
    // ThrowingSender in its place.
    std::vector<Case> const cases {
        { "no sender", nullptr, "Welkinor cannot send 'email' items yet: the connector for them is not set up." },
        { "sender fails", std::make_shared<RecordingSender>(std::nullopt, "The mail server said: 550 no"),
            "The mail server said: 550 no" },
        { "sender throws", nullptr, "The send failed: the keyring went away" },
    };
    // Kept outside the loop so the retry below works on the last case's approval.
    std::int64_t id = 0;
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.sender)
            use_sender(c.sender);
        if (c.name == "sender throws")
            register_sender(*state, "email", std::make_shared<ThrowingSender>());
        id = insert({});
        auto const answer = decide(id, DecideAction::Approve);
        ASSERT_TRUE(answer.is_error());
        EXPECT_EQ(answer.error().text, c.reason);

        // A failed send puts the row back to pending with the reason stored as its error, and
        // clears the decision time and channel.
        auto const after = stored(id);
        EXPECT_EQ(after.status, "pending");
        EXPECT_EQ(after.error, c.reason);
        EXPECT_EQ(after.decided_at, std::nullopt);
        EXPECT_EQ(after.decided_via, std::nullopt);
        // Earlier cases left their own updates on phone, so this waits until the latest update is
        // for this case's id.
        ASSERT_TRUE(testing::wait_until([&] { return !phone->updated().empty() && phone->updated().back().first == id; }));
        EXPECT_EQ(phone->updated().back(), (std::pair<std::int64_t, std::string> { id, "pending" }));
        EXPECT_EQ(count("SELECT count(*) FROM sent"), 0);
        // Nothing went out, so nothing follows.
        if (c.sender) {
            EXPECT_EQ(c.sender->followed_up(), 0);
        }
    }

    // Approving the last one again tries a new send, and a success clears the old reason.
    use_sender(std::make_shared<RecordingSender>());
    auto const retried = decide(id, DecideAction::Approve);
    ASSERT_FALSE(retried.is_error()) << retried.error().text;
    EXPECT_EQ(retried->status, "sent");
    EXPECT_EQ(retried->error, std::nullopt);
}

// A send cut short by the cancellation of the deciding task (its assistant went away, the
// connector stopped) must not leave the approval `sending`, where nobody could approve or skip it.
TEST_F(ApprovalDecisionTest, ACancelledSendWaitsAgainWithItsReasonAndTheCancellationGoesOn)
{
    // Registered directly because use_sender only takes a RecordingSender.
    auto const sender = std::make_shared<StalledSender>();
    register_sender(*state, "email", sender);
    auto const id = insert({});
    auto outcome = std::make_shared<testing::TaskOutcome<Result<Approval>>>();
    // spawn_cancellable returns a handle, so the test can cancel the deciding task mid-send.
    auto const task = spawn_cancellable(
        runtime, "decision", testing::capture_outcome(decide_approval(state, id, DecideAction::Approve, "mcp"), outcome));
    ASSERT_TRUE(testing::wait_until([&] { return sender->started.load(); }, std::chrono::seconds(10)));
    EXPECT_EQ(stored(id).status, "sending");

    task.cancel();
    ASSERT_TRUE(testing::wait_until([&] { return outcome->done.load(); }, std::chrono::seconds(10)));
    // The task ends with a cancellation failure rather than a value. The row is restored to
    // pending, and the cancellation still propagates out of the task.
    EXPECT_TRUE(outcome->failure && is_cancellation(outcome->failure));
    auto const after = stored(id);
    EXPECT_EQ(after.status, "pending");
    EXPECT_EQ(after.error, "The send was stopped before the mail went out.");
    EXPECT_EQ(after.decided_via, std::nullopt);
    EXPECT_EQ(count("SELECT count(*) FROM sent"), 0);

    // It can be approved again, and goes out then.
    use_sender(std::make_shared<RecordingSender>());
    auto const retried = decide(id, DecideAction::Approve);
    ASSERT_FALSE(retried.is_error()) << retried.error().text;
    EXPECT_EQ(retried->status, "sent");
}

TEST_F(ApprovalDecisionTest, OneStageKeyGoesOutOncePerJob)
{
    auto const sender = use_sender(std::make_shared<RecordingSender>());
    auto const first = insert({ .stage_key = "inv-9:2" });
    auto const second = insert({ .stage_key = "inv-9:2" });
    // Another job's approval with the same key is its own step.
    auto const other_job = insert({ .job_id = "invoice-chasing", .stage_key = "inv-9:2" });

    ASSERT_FALSE(decide(first, DecideAction::Approve).is_error());
    // The same job and stage key are refused before sending. This refusal stores no error, and the
    // row stays pending.
    auto const refused = decide(second, DecideAction::Approve);
    ASSERT_TRUE(refused.is_error());
    EXPECT_EQ(refused.error().text, "Another item for the same step was already sent or is being sent.");
    EXPECT_EQ(stored(second).status, "pending");
    EXPECT_EQ(stored(second).error, std::nullopt);
    // A key is scoped per job, so the other job's approval goes out. started is 2: first plus
    // other_job.
    EXPECT_EQ(decide(other_job, DecideAction::Approve)->status, "sent");
    EXPECT_EQ(sender->started(), 2);

    // When only `sent` remembers the step (its approval row is gone), the send is undone.
    must(fmt::format("UPDATE sent SET approval_id = NULL WHERE approval_id = {0}; DELETE FROM approvals WHERE id = {0}",
        first));
    // This time the refusal is stored as the row's error, unlike the earlier one, and the sender
    // is still not called (started stays 2).
    auto const undone = decide(second, DecideAction::Approve);
    ASSERT_TRUE(undone.is_error());
    EXPECT_EQ(undone.error().text, "Not sent: 'inv-9:2' was already sent by this job.");
    EXPECT_EQ(stored(second).status, "pending");
    EXPECT_EQ(stored(second).error, "Not sent: 'inv-9:2' was already sent by this job.");
    EXPECT_EQ(sender->started(), 2);
}

TEST_F(ApprovalDecisionTest, TwoDecidersAtOnceSendOnce)
{
    // Gate::Closed holds each send inside send until release() is called.
    auto const sender = use_sender(std::make_shared<RecordingSender>("<m@x>", std::nullopt, RecordingSender::Gate::Closed));
    auto const id = insert({});

    auto const first = start(id, DecideAction::Approve);
    // A started count of 1 means the first decision has moved the row to `sending` and is held
    // there.
    ASSERT_TRUE(testing::wait_until([&] { return sender->started() == 1; }, std::chrono::seconds(10)));

    // While the first send is held, every other decision is refused by the guard.
    auto const during = decide(id, DecideAction::Approve);
    ASSERT_TRUE(during.is_error());
    EXPECT_EQ(during.error().text, "This is being sent right now.");
    auto const skip_during = decide(id, DecideAction::Skip);
    ASSERT_TRUE(skip_during.is_error());
    EXPECT_EQ(skip_during.error().text, "This is being sent right now.");

    // Closing the gate channel lets the held send resume and finish.
    sender->release();
    auto const sent = finish(*first);
    ASSERT_FALSE(sent.is_error()) << sent.error().text;
    EXPECT_EQ(sent->status, "sent");

    auto const after = decide(id, DecideAction::Approve);
    ASSERT_TRUE(after.is_error());
    EXPECT_EQ(after.error().text, "This was already sent.");
    EXPECT_EQ(sender->started(), 1);
    EXPECT_EQ(count("SELECT count(*) FROM sent"), 1);
}

TEST_F(ApprovalDecisionTest, TwoApprovalsOfOneStageAtOnceSendOnce)
{
    auto const sender = use_sender(std::make_shared<RecordingSender>("<m@x>", std::nullopt, RecordingSender::Gate::Closed));
    // Two rows of one job with the same stage key. The second is refused while the first is still
    // held in flight.
    auto const first = insert({ .stage_key = "inv-3:1" });
    auto const second = insert({ .stage_key = "inv-3:1" });

    auto const held = start(first, DecideAction::Approve);
    ASSERT_TRUE(testing::wait_until([&] { return sender->started() == 1; }, std::chrono::seconds(10)));
    auto const refused = decide(second, DecideAction::Approve);
    ASSERT_TRUE(refused.is_error());
    EXPECT_EQ(refused.error().text, "Another item for the same step was already sent or is being sent.");

    sender->release();
    EXPECT_EQ(finish(*held)->status, "sent");
    EXPECT_EQ(sender->started(), 1);
    EXPECT_EQ(stored(second).status, "pending");
}

TEST_F(ApprovalDecisionTest, ASendWhoseRecordFailsStaysSentWithItsNote)
{
    auto const sender = use_sender(std::make_shared<RecordingSender>());
    // The trigger aborts every insert into `sent`. The approval is still answered as `sent`, with
    // a note, and one error row is logged under "approvals" as "#id: note".
    must("CREATE TRIGGER refuse_sent BEFORE INSERT ON sent BEGIN SELECT RAISE(ABORT, 'disk is full'); END");
    auto const id = insert({});
    // The mail is out either way, so its follow-up still runs, after the note is written.
    std::vector<std::string> at_follow_up;
    // Records the row status the follow-up sees, proving the note was written first.
    sender->on_after_recorded([&] { at_follow_up.push_back(stored(id).status); });

    auto const answer = decide(id, DecideAction::Approve);
    ASSERT_FALSE(answer.is_error()) << answer.error().text;
    auto const note = std::string("Sent, but Welkinor could not record it (disk is full).");
    EXPECT_EQ(answer->status, "sent");
    EXPECT_EQ(answer->error, note);
    EXPECT_EQ(answer->decided_via, "app");
    EXPECT_EQ(count("SELECT count(*) FROM sent"), 0);
    EXPECT_EQ(testing::log_rows(*state->data),
        (std::vector<LogRow> { { "error", "approvals", fmt::format("#{}: {}", id, note) } }));
    ASSERT_TRUE(testing::wait_until([&] { return !phone->updated().empty() && phone->updated().back().first == id; }));
    EXPECT_EQ(phone->updated().back(), (std::pair<std::int64_t, std::string> { id, "sent" }));
    EXPECT_EQ(at_follow_up, std::vector<std::string> { "sent" });
    // Clears the hook so the second half's follow-up does not append to at_follow_up.
    sender->on_after_recorded({});

    // A failure of the second statement rolls the record back the same way.
    must("DROP TRIGGER refuse_sent; CREATE TRIGGER refuse_status BEFORE UPDATE OF status ON approvals "
         "WHEN NEW.status = 'sent' AND NEW.error IS NULL BEGIN SELECT RAISE(ABORT, 'locked'); END");
    // The trigger fires only when status becomes `sent` with a NULL error. So the plain record
    // update aborts, while the later update that carries the note passes.
    auto const second = insert({});
    auto const answered = decide(second, DecideAction::Approve);
    ASSERT_FALSE(answered.is_error()) << answered.error().text;
    EXPECT_EQ(answered->status, "sent");
    EXPECT_EQ(answered->error, "Sent, but Welkinor could not record it (locked).");
    // No `sent` row remains: the insert was rolled back together with the failed status update.
    EXPECT_EQ(count("SELECT count(*) FROM sent"), 0);
}

TEST_F(ApprovalDecisionTest, AFailedCardUpdateIsLoggedAndTheNextChannelIsStillAsked)
{
    // Placed first in the list, so a failure here must not stop the channel after it from being
    // asked.
    auto const broken = std::make_shared<RecordingNotifier>(
        "telegram", RecordingNotifier::Script { .update_failure = "message to edit not found" });
    auto const after_it = std::make_shared<RecordingNotifier>("ntfy", RecordingNotifier::Script {});
    // Replaces the fixture's two notifiers wholesale with this pair.
    state->notifiers.write([&](Notifiers& list) { list = { broken, after_it }; });
    auto const id = insert({});

    ASSERT_FALSE(decide(id, DecideAction::Skip).is_error());
    ASSERT_TRUE(testing::wait_until([&] { return after_it->updated().size() == 1; }));
    EXPECT_EQ(after_it->updated().size(), 1u);
    // A failed card update is logged as a warning under the failing notifier's own name, with the
    // approval id and the error text.
    EXPECT_EQ(testing::log_rows(*state->data),
        (std::vector<LogRow> {
            { "warn", "telegram", fmt::format("could not update the card for #{}: message to edit not found", id) } }));
}

}
}
