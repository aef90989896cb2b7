#include "approvals/approval_proposal.h"

#include <utility>

#include <fmt/format.h>

#include "approvals/approval.h"
#include "approvals/approval_decision.h"
#include "core/text.h"
#include "data/log.h"

namespace welkinor {

namespace {

namespace asio = boost::asio;

// A job without a row (or with a word no level has) waits for the person.
enum class Trust {
    Ask,
    AskNew,
    Auto,
};

Result<Trust> read_trust(Database& db, std::string_view job_id)
{
    auto statement = TRY(db.prepare("SELECT trust FROM jobs WHERE id = ?1"));
    TRY(statement.bind_all(job_id));
    if (TRY(statement.step()) == StepResult::Done)
        return Trust::Ask;
    auto const word = TRY(statement.text(0));
    if (word == "auto")
        return Trust::Auto;
    if (word == "ask-new")
        return Trust::AskNew;
    return Trust::Ask;
}

struct Stored {
    Trust trust { Trust::Ask };
    std::int64_t id { 0 };
};

// The job's trust, the new row and the retirement of its step's dry-run drafts: one hold of the
// lock, one transaction.
Result<Stored> store_proposal(DataState& data, ProposalOrigin const& origin, Proposal const& proposal)
{
    auto const meta = proposal.meta.is_null() ? std::string("{}") : json::dump(proposal.meta);
    return data.db.with([&](Database& db) {
        return db.transaction([&]() -> Result<Stored> {
            auto const trust = TRY(read_trust(db, origin.job_id));
            TRY(db.execute("INSERT INTO approvals(job_id, run_id, kind, to_addr, subject, body, meta_json, dry_run, stage_key)\n"
                           "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)",
                origin.job_id, origin.run_id, proposal.kind, proposal.to, proposal.subject, proposal.body, meta,
                origin.dry_run ? 1 : 0, proposal.stage_key));
            auto const id = db.last_insert_rowid();
            // A dry run's draft of the same step can never be sent and would show the same mail twice
            // beside the real one: it leaves the waiting list, as it would have at expiry. Dry-run
            // drafts are never announced, so no phone card follows.
            if (!origin.dry_run && proposal.stage_key) {
                TRY(db.execute("UPDATE approvals SET status = 'expired', decided_at = strftime('%Y-%m-%dT%H:%M:%fZ','now')\n"
                               "             WHERE job_id = ?1 AND stage_key = ?2 AND dry_run = 1 AND status = 'pending'",
                    origin.job_id, *proposal.stage_key));
            }
            return Stored { trust, id };
        });
    });
}

}

asio::awaitable<Result<ProposalOutcome>> propose_approval(
    std::shared_ptr<ApprovalsState> state, ProposalOrigin origin, Proposal proposal)
{
    if (text::trim(proposal.body).empty())
        co_return Error { "a proposal needs a body" };
    auto& data = *state->data;
    auto const stored = CO_TRY(store_proposal(data, origin, proposal));
    auto const id = stored.id;

    // A dry run's drafts can never be sent, so nobody is asked about them either.
    if (origin.dry_run)
        co_return ProposalOutcome { std::string(approval_pending), id };

    bool sent_before = false;
    if (proposal.to && proposal.ask == ProposalAsk::ByTrust) {
        sent_before
            = CO_TRY(data.db.with([&](Database& db) { return sent_to_before(db, origin.job_id, *proposal.to); }));
    }

    std::string status(approval_pending);
    bool const trusted = stored.trust == Trust::Auto || (stored.trust == Trust::AskNew && sent_before);
    if (proposal.ask == ProposalAsk::ByTrust && trusted) {
        // A failed send is not the job's failure: the approval keeps its error and waits.
        auto decision = decide_approval(state, id, DecideAction::Approve, "trust-rule");
        auto decided = co_await std::move(decision);
        if (!decided.is_error())
            status = decided->status;
    }
    if (status == approval_pending) {
        auto announcement = notify_new_approval(state, id);
        co_await std::move(announcement);
    }
    co_return ProposalOutcome { std::move(status), id };
}

Result<bool> sent_to_before(Database& db, std::string_view job_id, std::string_view address)
{
    auto statement
        = TRY(db.prepare_cached("SELECT EXISTS(SELECT 1 FROM sent WHERE job_id = ?1 AND lower(to_addr) = lower(?2))"));
    TRY(statement->bind_all(job_id, address));
    TRY(statement->step());
    return TRY(statement->i64(0)) != 0;
}

asio::awaitable<void> notify_new_approval(std::shared_ptr<ApprovalsState> state, std::int64_t id)
{
    auto approval = get_approval(*state->data, id);
    if (approval.is_error())
        co_return;
    auto const job_name = job_display_name(*state, approval->job_id);
    for (auto const& notifier : notifiers_snapshot(*state)) {
        auto announcement = notifier->notify_approval(approval.value(), job_name);
        auto announced = co_await std::move(announcement);
        if (announced.is_error()) {
            auto const message = fmt::format("could not notify about #{}: {}", id, announced.error().text);
            state->data->db.with(
                [&](Database& db) { (void)write_log(db, LogLevel::Warn, notifier->name(), message); });
            continue;
        }
        if (!announced.value())
            continue;
        // Stored as soon as this channel answered, not after the slowest one: a decision made
        // meanwhile finds the card. One decided already has updated the cards it knew of, which
        // did not include this one, so this card is brought up to date here.
        auto stored = state->data->db.with([&](Database& db) {
            return store_channel_reference(db, id, notifier->name(), *announced.value());
        });
        if (stored.is_error() || !stored.value() || !is_decided(stored.value()->status))
            continue;
        auto updating = update_card_of(state, notifier, std::move(*stored.value()));
        co_await std::move(updating);
    }
}

namespace {

// The channels' references of an approval; a text that does not read as an object starts afresh.
json::Json channel_references(Approval const& approval)
{
    auto parsed = json::parse(approval.notified_json);
    return parsed.is_error() || !parsed.value().is_object() ? json::Json::object() : parsed.release_value();
}

// On a locked database: one channel's reference set, the other channels' references kept.
Result<void> write_channel_reference(
    Database& db, Approval& approval, json::Json references, std::string_view channel, json::Json const& reference)
{
    references[std::string(channel)] = reference;
    approval.notified_json = json::dump(references);
    TRY(db.execute("UPDATE approvals SET notified_json = ?2 WHERE id = ?1", approval.id, approval.notified_json));
    return ok();
}

}

Result<std::optional<Approval>> store_channel_reference(
    Database& db, std::int64_t id, std::string_view channel, json::Json const& reference)
{
    return db.transaction([&]() -> Result<std::optional<Approval>> {
        auto approval = TRY(select_approval_by_id(db, id));
        if (!approval)
            return approval;
        TRY(write_channel_reference(db, *approval, channel_references(*approval), channel, reference));
        return approval;
    });
}

Result<bool> replace_channel_reference(Database& db, std::int64_t id, std::string_view channel,
    json::Json const& expected, json::Json const& reference)
{
    return db.transaction([&]() -> Result<bool> {
        auto approval = TRY(select_approval_by_id(db, id));
        if (!approval)
            return false;
        auto references = channel_references(*approval);
        auto const current = references.find(channel);
        if (current == references.end() || *current != expected)
            return false;
        TRY(write_channel_reference(db, *approval, std::move(references), channel, reference));
        return true;
    });
}

bool is_decided(std::string_view status)
{
    return status == approval_sent || status == approval_rejected || status == approval_expired;
}

}
