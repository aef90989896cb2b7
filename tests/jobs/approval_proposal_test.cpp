/*
 * Tests propose_approval, which stores a job run's proposal as an approval row and then, depending
 * on the job's trust level, the dry-run flag and the proposal's ask mode, either leaves it pending
 * and announces it on every registered notifier or sends it at once through the sender registered
 * for its kind. The fixture registers a recording sender and notifiers, changes the jobs and sent
 * tables with SQL, and reads the results back through stored and count. Sending at once falls back
 * to waiting, with an error where there is one, when the send fails or the step is already going
 * out or already sent. A real proposal also retires the waiting dry-run drafts of its own step.
 */
#include <optional>

#include <gtest/gtest.h>

#include "approval_fakes.h"
#include "approval_fixture.h"
#include "jobs/approval_proposal.h"
#include "support/run_task.h"

namespace welkinor {
namespace {

using testing::LogRow;
using testing::RecordingNotifier;
using testing::RecordingSender;

class ApprovalProposalTest : public testing::ApprovalsTest {
protected:
    // Registering the recording sender for "email" makes every immediate send countable through
    // started().
    ApprovalProposalTest() { register_sender(*state, "email", sender); }

    void set_trust(std::string_view trust)
    {
        // Every proposal here comes from inbox-triage, so changing that row's trust changes how
        // each later propose decides.
        must(fmt::format("UPDATE jobs SET trust = '{}' WHERE id = 'inbox-triage'", trust));
    }

    // An earlier send of the job to `address`.
    void sent_before(std::string_view job, std::string_view address)
    {
        // Rows in sent are what ask-new consults to tell a known recipient from a new one.
        must(fmt::format("INSERT INTO sent(job_id, to_addr) VALUES ('{}', '{}')", job, address));
    }

    Result<ProposalOutcome> propose(Proposal proposal, bool dry_run = false)
    {
        // Every proposal comes from inbox-triage in the fixture's triage_run; only the dry-run
        // flag varies.
        auto answer = testing::run_task(runtime,
            propose_approval(state, ProposalOrigin { "inbox-triage", triage_run, dry_run }, std::move(proposal)));
        if (!answer)
            return Error { "the proposal did not finish" };
        return std::move(*answer);
    }

    static Proposal reply(std::optional<std::string> to = "Bob@Example.com")
    {
        // The mixed-case default address lets the ask-new cases check that recipients are compared
        // regardless of letter case; the stage key starts empty and meta is null.
        return Proposal { "email", "Thanks, Bob.", std::move(to), "Re: Quote", std::nullopt, nullptr };
    }

    std::shared_ptr<RecordingSender> sender = std::make_shared<RecordingSender>();
    // The phone notifier answers each announcement with this reference, which ends up in
    // notified_json under its channel name; it only takes part in tests that register it.
    std::shared_ptr<RecordingNotifier> phone = std::make_shared<RecordingNotifier>(
        "telegram", RecordingNotifier::Script { .reference = json::Json { { "chat", 5 }, { "message", 42 } } });
};

TEST_F(ApprovalProposalTest, StoresTheProposalAsAWaitingApprovalOfItsRun)
{
    auto proposal = reply();
    // The body keeps its leading spaces and trailing newline when stored; trimming is only used to
    // decide whether it is blank.
    proposal.body = "  Thanks, Bob.\n";
    proposal.stage_key = "inv-1:1";
    proposal.meta = json::Json { { "connectionId", 3 }, { "inReplyTo", "<q@x>" } };
    auto const outcome = propose(proposal);
    ASSERT_FALSE(outcome.is_error()) << outcome.error().text;
    EXPECT_EQ(outcome->status, "pending");

    auto const approval = stored(outcome->id);
    EXPECT_EQ(approval.job_id, "inbox-triage");
    EXPECT_EQ(approval.run_id, triage_run);
    EXPECT_EQ(approval.kind, "email");
    EXPECT_EQ(approval.to_addr, "Bob@Example.com");
    EXPECT_EQ(approval.subject, "Re: Quote");
    EXPECT_EQ(approval.body, "  Thanks, Bob.\n");
    EXPECT_EQ(approval.stage_key, "inv-1:1");
    // Meta is stored as compact JSON with its keys in the order given.
    EXPECT_EQ(approval.meta_json, R"({"connectionId":3,"inReplyTo":"<q@x>"})");
    EXPECT_FALSE(approval.dry_run);

    // No meta is stored as an empty object.
    EXPECT_EQ(stored(propose(reply())->id).meta_json, "{}");
}

// A dry run's draft can never be sent; once a real run proposes the same step (the same mail's
// reply) the draft has nothing left to show, so it leaves the waiting list as expired. Only the
// waiting dry-run drafts of the same job and stage key go.
TEST_F(ApprovalProposalTest, ARealProposalRetiresTheWaitingDryRunDraftsOfItsStep)
{
    using testing::ApprovalSeed;
    // Seeds two waiting dry-run drafts of the step, a dry-run draft already rejected, waiting
    // drafts of another step and of another job, and a real approval of the step that is waiting.
    auto const draft = insert(ApprovalSeed { .stage_key = "reply:<a@x>", .dry_run = true });
    auto const second_draft = insert(ApprovalSeed { .stage_key = "reply:<a@x>", .dry_run = true });
    auto const skipped_draft = insert(ApprovalSeed { .stage_key = "reply:<a@x>", .dry_run = true, .status = "rejected" });
    auto const other_step = insert(ApprovalSeed { .stage_key = "reply:<b@x>", .dry_run = true });
    auto const other_job = insert(ApprovalSeed { .job_id = "invoice-chasing", .stage_key = "reply:<a@x>", .dry_run = true });
    auto const real_waiting = insert(ApprovalSeed { .stage_key = "reply:<a@x>" });

    auto keyed = [](std::optional<std::string> key) {
        auto proposal = reply();
        proposal.stage_key = std::move(key);
        return proposal;
    };
    // Another dry run and a proposal without a step retire nothing.
    ASSERT_FALSE(propose(keyed("reply:<a@x>"), true).is_error());
    ASSERT_FALSE(propose(keyed(std::nullopt)).is_error());
    EXPECT_EQ(stored(draft).status, "pending");

    auto const outcome = propose(keyed("reply:<a@x>"));
    ASSERT_FALSE(outcome.is_error()) << outcome.error().text;
    EXPECT_EQ(outcome->status, "pending");
    EXPECT_EQ(stored(outcome->id).status, "pending");
    for (auto const id : { draft, second_draft }) {
        auto const retired = stored(id);
        EXPECT_EQ(retired.status, "expired") << id;
        // A retired draft gets a decision time but no channel, since no person decided it.
        EXPECT_TRUE(retired.decided_at.has_value()) << id;
        EXPECT_FALSE(retired.decided_via.has_value()) << id;
    }
    // The dry run proposed above is a waiting draft of the same step too.
    EXPECT_EQ(count("SELECT count(*) FROM approvals WHERE dry_run = 1 AND stage_key = 'reply:<a@x>' "
                    "AND job_id = 'inbox-triage' AND status = 'pending'"),
        0);
    // Only waiting drafts retire: the rejected one keeps its status, and the other step, the other
    // job and the real waiting approval stay pending.
    EXPECT_EQ(stored(skipped_draft).status, "rejected");
    EXPECT_EQ(stored(other_step).status, "pending");
    EXPECT_EQ(stored(other_job).status, "pending");
    EXPECT_EQ(stored(real_waiting).status, "pending");
}

TEST_F(ApprovalProposalTest, ABodyOfWhiteSpaceIsRefusedAndStoresNothing)
{
    auto proposal = reply();
    // Spaces, a newline and a tab count as blank, so the refusal comes before anything is stored.
    proposal.body = " \n\t ";
    auto const outcome = propose(proposal);
    ASSERT_TRUE(outcome.is_error());
    EXPECT_EQ(outcome.error().text, "a proposal needs a body");
    EXPECT_EQ(count("SELECT count(*) FROM approvals"), 0);
}

TEST_F(ApprovalProposalTest, TheTrustLevelDecidesWhetherItWaitsOrGoesOutAtOnce)
{
    // Registering the phone makes each case's announcement visible through announced().
    register_notifier(*state, phone);
    struct Case {
        std::string name;
        std::string trust;
        bool dry_run;
        std::optional<std::string> to;
        // An earlier send as (job, address), when any.
        std::optional<std::pair<std::string, std::string>> earlier;
        std::string status;
        bool announced;
        ProposalAsk ask = ProposalAsk::ByTrust;
    };
    // A send means exactly one sender start and decided_via "trust-rule"; an announcement means
    // one notification and the telegram reference in notified_json. A dry run never sends or
    // announces; "Auto" is not "auto" and counts as ask; ask-new only counts earlier sends of the
    // same job; and ProposalAsk::Always waits whatever the trust.
    std::vector<Case> const cases {
        { "ask waits", "ask", false, "bob@example.com", std::pair { "inbox-triage", "bob@example.com" }, "pending", true },
        { "auto sends", "auto", false, "bob@example.com", std::nullopt, "sent", false },
        { "auto in a dry run waits unannounced", "auto", true, "bob@example.com", std::nullopt, "pending", false },
        { "ask in a dry run is unannounced", "ask", true, "bob@example.com", std::nullopt, "pending", false },
        { "ask-new sends to a known address, letter case aside", "ask-new", false, "Bob@Example.COM",
            std::pair { "inbox-triage", "bob@example.com" }, "sent", false },
        { "ask-new waits for a new address", "ask-new", false, "carol@example.com",
            std::pair { "inbox-triage", "bob@example.com" }, "pending", true },
        { "ask-new does not count another job's send", "ask-new", false, "bob@example.com",
            std::pair { "invoice-chasing", "bob@example.com" }, "pending", true },
        { "ask-new without recipient waits", "ask-new", false, std::nullopt, std::nullopt, "pending", true },
        { "an unknown level is ask", "Auto", false, "bob@example.com", std::nullopt, "pending", true },
        { "always asking waits under auto", "auto", false, "bob@example.com", std::nullopt, "pending", true,
            ProposalAsk::Always },
        { "always asking waits under ask-new for a known address", "ask-new", false, "bob@example.com",
            std::pair { "inbox-triage", "bob@example.com" }, "pending", true, ProposalAsk::Always },
        { "always asking in a dry run stays unannounced", "auto", true, "bob@example.com", std::nullopt, "pending", false,
            ProposalAsk::Always },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // Clearing sent keeps one case's earlier send from making the next case's address known;
        // approvals pile up, but each case reads only its own row, and counters are compared as
        // differences.
        must("DELETE FROM sent");
        set_trust(c.trust);
        if (c.earlier)
            sent_before(c.earlier->first, c.earlier->second);
        auto const sends_before = sender->started();
        auto const announced_before = phone->announced().size();

        auto proposal = reply(c.to);
        proposal.ask = c.ask;
        auto const outcome = propose(proposal, c.dry_run);
        ASSERT_FALSE(outcome.is_error()) << outcome.error().text;
        EXPECT_EQ(outcome->status, c.status);
        auto const approval = stored(outcome->id);
        EXPECT_EQ(approval.status, c.status);
        EXPECT_EQ(approval.dry_run, c.dry_run);
        EXPECT_EQ(sender->started() - sends_before, c.status == "sent" ? 1 : 0);
        EXPECT_EQ(phone->announced().size() - announced_before, c.announced ? 1u : 0u);
        if (c.status == "sent") {
            EXPECT_EQ(approval.decided_via, "trust-rule");
        }
        EXPECT_EQ(approval.notified_json, c.announced ? R"({"telegram":{"chat":5,"message":42}})" : "{}");
    }
}

TEST_F(ApprovalProposalTest, AFailedImmediateSendWaitsWithItsErrorAndIsAnnounced)
{
    register_notifier(*state, phone);
    // Registering again under "email" replaces the fixture's sender with one that fails with this
    // text.
    register_sender(*state, "email", std::make_shared<RecordingSender>(std::nullopt, "The mail server said: 554 spam"));
    set_trust("auto");

    auto const outcome = propose(reply());
    ASSERT_FALSE(outcome.is_error()) << outcome.error().text;
    // The failed send leaves the approval waiting with the sender's error, undecided, and
    // announced so the person can see it.
    EXPECT_EQ(outcome->status, "pending");
    auto const approval = stored(outcome->id);
    EXPECT_EQ(approval.status, "pending");
    EXPECT_EQ(approval.error, "The mail server said: 554 spam");
    EXPECT_EQ(approval.decided_at, std::nullopt);
    EXPECT_EQ(approval.decided_via, std::nullopt);
    ASSERT_EQ(phone->announced().size(), 1u);
    EXPECT_EQ(phone->announced()[0].id, outcome->id);
    EXPECT_EQ(phone->announced()[0].job_name, "Inbox triage");
}

TEST_F(ApprovalProposalTest, UnderAutoAStepAlreadyGoingOutWaits)
{
    register_notifier(*state, phone);
    set_trust("auto");
    auto proposal = reply();
    proposal.stage_key = "inv-4:1";
    // Another approval of the step is being sent: refused before anything changed.
    insert({ .stage_key = "inv-4:1", .status = "sending" });
    auto const held = propose(proposal);
    ASSERT_FALSE(held.is_error()) << held.error().text;
    EXPECT_EQ(held->status, "pending");
    EXPECT_EQ(stored(held->id).error, std::nullopt);
    EXPECT_EQ(phone->announced().size(), 1u);

    // Only `sent` remembers the step: the decision is undone with its reason.
    must("DELETE FROM approvals; INSERT INTO sent(job_id, to_addr, stage_key) VALUES ('inbox-triage', 'x', 'inv-4:1')");
    auto const undone = propose(proposal);
    ASSERT_FALSE(undone.is_error()) << undone.error().text;
    EXPECT_EQ(undone->status, "pending");
    EXPECT_EQ(stored(undone->id).error, "Not sent: 'inv-4:1' was already sent by this job.");
    EXPECT_EQ(phone->announced().size(), 2u);
    EXPECT_EQ(sender->started(), 0);
}

TEST_F(ApprovalProposalTest, EachChannelIsAskedInOrderAndKeepsItsOwnReference)
{
    // Registered in this order: one fails to notify, one succeeds but returns no reference, and
    // ntfy returns true.
    auto const failing = std::make_shared<RecordingNotifier>(
        "telegram", RecordingNotifier::Script { .notify_failure = "Telegram said: bot was blocked" });
    auto const silent = std::make_shared<RecordingNotifier>("telegram", RecordingNotifier::Script {});
    auto const push = std::make_shared<RecordingNotifier>("ntfy", RecordingNotifier::Script { .reference = true });
    for (auto const& notifier : { failing, silent, push })
        register_notifier(*state, notifier);

    auto const outcome = propose(reply());
    ASSERT_FALSE(outcome.is_error()) << outcome.error().text;
    for (auto const& notifier : { failing, silent, push })
        EXPECT_EQ(notifier->announced().size(), 1u);
    // Only a channel that returned a reference appears in notified_json, so the two telegram
    // notifiers leave no key.
    EXPECT_EQ(stored(outcome->id).notified_json, R"({"ntfy":true})");
    // The failed notification is logged as exactly one warn row with telegram as its source and
    // the approval's number in the message.
    EXPECT_EQ(testing::log_rows(*state->data),
        (std::vector<LogRow> { { "warn", "telegram",
            fmt::format("could not notify about #{}: Telegram said: bot was blocked", outcome->id) } }));

    // A job the registry does not know is named by its id.
    must("INSERT INTO jobs(id) VALUES ('old-job')");
    auto const unknown = testing::run_task(runtime,
        propose_approval(state, ProposalOrigin { "old-job", triage_run, false }, reply()));
    ASSERT_TRUE(unknown && !unknown->is_error());
    EXPECT_EQ(push->announced().back().job_name, "old-job");
}

}
}
