#include "approvals/approval_decision.h"

#include <exception>
#include <optional>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "core/runtime.h"

#include "data/log.h"

namespace welkinor {

namespace {

namespace asio = boost::asio;

// The decision's guard: only a pending approval of a real run moves on, and only while no other
// approval of its job and stage key is going out or gone. Without a stage key the last clause
// never holds it back (a comparison with NULL is never true).
constexpr std::string_view approve_statement
    = "UPDATE approvals SET status = 'sending', decided_at = (strftime('%Y-%m-%dT%H:%M:%fZ','now')), "
      "decided_via = ?2, error = NULL\n"
      "WHERE id = ?1 AND status = 'pending' AND dry_run = 0\n"
      "AND NOT EXISTS (SELECT 1 FROM approvals o\n"
      "WHERE o.job_id = approvals.job_id AND o.stage_key = approvals.stage_key\n"
      "AND o.id <> approvals.id AND o.status IN ('sending', 'sent'))";

constexpr std::string_view skip_statement
    = "UPDATE approvals SET status = 'rejected', decided_at = (strftime('%Y-%m-%dT%H:%M:%fZ','now')), "
      "decided_via = ?2 WHERE id = ?1 AND status = 'pending'";

// Runs one guarded update under the lock: whether its guard let it through.
Result<bool> guarded_update(DataState& data, std::string_view statement, std::int64_t id, std::string const& via)
{
    return data.db.with([&](Database& db) -> Result<bool> {
        auto update = TRY(db.prepare_cached(statement));
        TRY(update->bind_all(id, via));
        TRY(update->run());
        return db.changes() > 0;
    });
}

// On a locked database: the approval as the change just made left it. Read under the same hold
// of the lock as the change, so that an announcement storing a card's reference either comes
// before (and this copy names the card) or sees the decision (and updates the card itself).
Result<Approval> approval_after_change(Database& db, std::int64_t id)
{
    auto approval = TRY(select_approval_by_id(db, id));
    if (!approval)
        return Error::format("item #{} does not exist", id);
    return std::move(*approval);
}

Result<void> record_sent(Database& db, std::int64_t id, SentMessage const& sent)
{
    return db.transaction([&]() -> Result<void> {
        TRY(db.execute("INSERT INTO sent(approval_id, job_id, to_addr, message_id, stage_key, copy_owed)\n"
                       "SELECT id, job_id, COALESCE(to_addr, ''), ?2, stage_key, ?3 FROM approvals WHERE id = ?1",
            id, sent.message_id, sent.owed_copy));
        TRY(db.execute("UPDATE approvals SET status = 'sent' WHERE id = ?1 AND status = 'sending'", id));
        return ok();
    });
}

// The message went out, so the approval must never look unsent: when the record cannot be
// written it is marked sent with a note instead, and the failure is logged.
void record_sent_without_row(DataState& data, std::int64_t id, Error const& failure)
{
    auto const note = fmt::format("Sent, but Welkinor could not record it ({}).", failure.text);
    data.db.with([&](Database& db) { (void)write_log(db, LogLevel::Error, "approvals", fmt::format("#{}: {}", id, note)); });
    data.db.with([&](Database& db) {
        (void)db.execute("UPDATE approvals SET status = 'sent', error = ?2 WHERE id = ?1 AND status = 'sending'", id, note);
    });
}

// A send that cannot start or failed: back to waiting with the reason, the cards told, and the
// reason answered. When even the revert fails the database's text is the answer and the cards
// are left alone.
Result<Approval> undo_send(std::shared_ptr<ApprovalsState> state, std::int64_t id, Error reason)
{
    auto reverted = state->data->db.with([&](Database& db) -> Result<Approval> {
        TRY(revert_to_pending(db, id, reason.text));
        return approval_after_change(db, id);
    });
    if (reverted.is_error())
        return reverted.release_error();
    start_card_updates(state, reverted.release_value());
    return reason;
}

// An approval that moved to `sending` either starts out through its sender (kept alive for the
// send) or goes back to waiting with the reason.
struct SendStarted {
    std::shared_ptr<ApprovalSender> sender;
    asio::awaitable<Result<SentMessage>> sending;
};
using SendStart = std::variant<SendStarted, Error>;

// Everything before the send, without waiting: the guarded move to `sending`, the stage check and
// the sender's look-up. The send's awaitable holds its own copy of the approval.
Result<SendStart> start_send(ApprovalsState& state, std::int64_t id, std::string const& via)
{
    auto& data = *state.data;
    auto const moved = TRY(guarded_update(data, approve_statement, id, via));
    if (!moved)
        return explain_not_pending(data, id);

    auto approval = TRY(get_approval(data, id));
    if (approval.stage_key) {
        auto const already
            = TRY(data.db.with([&](Database& db) { return stage_already_sent(db, approval.job_id, *approval.stage_key); }));
        if (already)
            return SendStart { Error::format("Not sent: '{}' was already sent by this job.", *approval.stage_key) };
    }

    auto sender = find_sender(state, approval.kind);
    if (!sender) {
        return SendStart { Error::format(
            "Welkinor cannot send '{}' items yet: the connector for them is not set up.", approval.kind) };
    }
    auto sending = sender->send(std::move(approval));
    return SendStart { SendStarted { std::move(sender), std::move(sending) } };
}

constexpr std::string_view send_stopped_text = "The send was stopped before the mail went out.";

// The sender's outcome, however its send ends: any other exception becomes a failure, which
// sends the approval back to waiting with its reason, so it never stays `sending`. A cancelled
// send is sent back here and the cancellation thrown on, so the cancelled task still ends.
asio::awaitable<Result<SentMessage>> await_send(
    std::shared_ptr<ApprovalsState> state, std::int64_t id, asio::awaitable<Result<SentMessage>> sending)
{
    std::exception_ptr failure;
    try {
        auto sent = co_await std::move(sending);
        co_return sent;
    } catch (...) {
        failure = std::current_exception();
    }
    if (!is_cancellation(failure))
        co_return Error::format("The send failed: {}", describe_exception(failure));
    (void)undo_send(std::move(state), id, Error { std::string(send_stopped_text) });
    std::rethrow_exception(failure);
}

}

asio::awaitable<Result<Approval>> decide_approval(
    std::shared_ptr<ApprovalsState> state, std::int64_t id, DecideAction action, std::string decided_via)
{
    auto& data = *state->data;
    if (action == DecideAction::Skip) {
        auto skipping = data.db.with([&](Database& db) -> Result<std::optional<Approval>> {
            TRY(db.execute(skip_statement, id, decided_via));
            if (db.changes() == 0)
                return std::optional<Approval>();
            return std::optional<Approval>(TRY(approval_after_change(db, id)));
        });
        auto const skipped = CO_TRY(std::move(skipping));
        if (!skipped)
            co_return explain_not_pending(data, id);
        start_card_updates(state, *skipped);
        co_return *skipped;
    }

    auto start = CO_TRY(start_send(*state, id, decided_via));
    if (auto* refused = std::get_if<Error>(&start))
        co_return undo_send(state, id, std::move(*refused));
    // No lock is held while the sender works: other decisions, edits and lists go on meanwhile.
    auto& started = std::get<SendStarted>(start);
    auto sending = await_send(state, id, std::move(started.sending));
    auto sent = co_await std::move(sending);
    if (sent.is_error())
        co_return undo_send(state, id, sent.release_error());
    auto recorded = data.db.with([&](Database& db) -> Result<Approval> {
        TRY(record_sent(db, id, sent.value()));
        return approval_after_change(db, id);
    });
    if (recorded.is_error()) {
        record_sent_without_row(data, id, recorded.error());
        recorded = get_approval(data, id);
    }
    // Only now, with the approval marked sent, may slower work begin: a stop in the middle of
    // it can no longer bring the approval back as waiting. The answer does not wait for it.
    if (sent.value().after_recorded)
        sent.value().after_recorded();
    if (!recorded.is_error())
        start_card_updates(state, recorded.value());
    co_return recorded;
}

asio::awaitable<void> update_card_of(std::shared_ptr<ApprovalsState> state, std::shared_ptr<Notifier> notifier, Approval approval)
{
    auto const id = approval.id;
    auto update = notifier->update_card(std::move(approval));
    auto updated = co_await std::move(update);
    if (updated.is_error()) {
        auto const message = fmt::format("could not update the card for #{}: {}", id, updated.error().text);
        state->data->db.with([&](Database& db) { (void)write_log(db, LogLevel::Warn, notifier->name(), message); });
    }
}

asio::awaitable<void> update_each_card(std::shared_ptr<ApprovalsState> state, Approval approval)
{
    for (auto const& notifier : notifiers_snapshot(*state)) {
        auto updating = update_card_of(state, notifier, approval);
        co_await std::move(updating);
    }
}

void start_card_updates(std::shared_ptr<ApprovalsState> state, Approval approval)
{
    auto& runtime = state->runtime;
    auto what = fmt::format("updating the cards of #{}", approval.id);
    spawn(runtime, std::move(what), update_each_card(std::move(state), std::move(approval)));
}

asio::awaitable<void> update_approval_cards(std::shared_ptr<ApprovalsState> state, std::int64_t id)
{
    auto approval = get_approval(*state->data, id);
    if (approval.is_error())
        co_return;
    auto updating = update_each_card(std::move(state), approval.release_value());
    co_await std::move(updating);
}

Result<bool> stage_already_sent(Database& db, std::string_view job_id, std::string_view stage_key)
{
    auto statement = TRY(db.prepare_cached("SELECT EXISTS(SELECT 1 FROM sent WHERE job_id = ?1 AND stage_key = ?2)"));
    TRY(statement->bind_all(job_id, stage_key));
    TRY(statement->step());
    return TRY(statement->i64(0)) != 0;
}

Result<void> revert_to_pending(Database& db, std::int64_t id, std::string_view error)
{
    return db.execute("UPDATE approvals SET status = 'pending', error = ?2, decided_at = NULL, decided_via = NULL\n"
                      "WHERE id = ?1 AND status = 'sending'",
        id, error);
}

}
