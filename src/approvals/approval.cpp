#include "approvals/approval.h"

#include <fmt/format.h>

#include "core/text.h"
#include "data/prefix_range.h"
#include "mail/email_meta.h"
#include "mail/outgoing.h"

namespace welkinor {

namespace {

constexpr std::int64_t approval_list_limit = 500;

Result<Approval> approval_from_row(Statement const& row)
{
    Approval approval;
    approval.id = TRY(row.i64(0));
    approval.job_id = TRY(row.text(1));
    approval.run_id = TRY(row.nullable_i64(2));
    approval.kind = TRY(row.text(3));
    approval.to_addr = TRY(row.nullable_text(4));
    approval.subject = TRY(row.nullable_text(5));
    approval.body = TRY(row.nullable_text(6));
    approval.meta_json = TRY(row.text(7));
    approval.status = TRY(row.text(8));
    approval.created_at = TRY(row.text(9));
    approval.decided_at = TRY(row.nullable_text(10));
    approval.decided_via = TRY(row.nullable_text(11));
    approval.dry_run = TRY(row.i64(12)) != 0;
    approval.error = TRY(row.nullable_text(13));
    approval.stage_key = TRY(row.nullable_text(14));
    approval.notified_json = TRY(row.text(15));
    return approval;
}

// Every SQL text here is one of a few fixed ones, run again and again (for each mail a triage run
// reads, each decision, each look at the list): each is prepared once per connection.
template<typename... Values>
Result<std::vector<Approval>> query_approvals(Database& db, std::string_view sql, Values const&... values)
{
    auto statement = TRY(db.prepare_cached(sql));
    TRY(statement->bind_all(values...));
    std::vector<Approval> approvals;
    while (TRY(statement->step()) == StepResult::Row)
        approvals.push_back(TRY(approval_from_row(*statement)));
    return approvals;
}

// The approvals that meet `conditions` (on ?1 to ?N, bound to `values` in order) and whose stage
// key begins with `prefix`, in id order. The prefix is asked as a range of keys, which an index on
// the conditions' columns followed by the key serves; a comparison of each key's start (substr,
// LIKE) would read every row the conditions leave. Every look-up by a key prefix goes through here.
template<typename... Values>
Result<std::vector<Approval>> query_by_stage_key_prefix(
    Database& db, std::string_view conditions, std::string_view prefix, Values const&... values)
{
    constexpr auto first = sizeof...(Values) + 1;
    auto const below = prefix_upper_bound(prefix);
    if (!below) {
        auto const sql = fmt::format(
            "SELECT {} FROM approvals WHERE {}stage_key >= ?{} ORDER BY id", APPROVAL_COLUMNS, conditions, first);
        return query_approvals(db, sql, values..., prefix);
    }
    auto const sql = fmt::format("SELECT {} FROM approvals WHERE {}stage_key >= ?{} AND stage_key < ?{} ORDER BY id",
        APPROVAL_COLUMNS, conditions, first, first + 1);
    return query_approvals(db, sql, values..., prefix, *below);
}

// A waiting email whose recipient no send could use is refused with the text its send would
// give, so the person learns it while editing rather than at every approve. The recipient never
// changes, so reading it apart from the update is safe; a missing or decided approval is left to
// the update's own explanation.
Result<void> check_recipient(DataState& data, std::int64_t id)
{
    auto const approval = get_approval(data, id);
    if (approval.is_error() || approval->status != approval_pending || approval->kind != "email" || !approval->to_addr)
        return ok();
    TRY(outgoing_recipient(*approval->to_addr));
    return ok();
}

template<typename T>
json::OrderedJson optional_json(std::optional<T> const& value)
{
    if (!value)
        return nullptr;
    return *value;
}

}

Result<std::vector<Approval>> select_approvals(
    Database& db, std::optional<std::string> const& status, std::optional<std::string> const& job, std::int64_t limit)
{
    // A status is asked through its index, which holds each status's rows in id order: the newest
    // come first with no sort, however many others there are. Without one the newest rows are
    // read first until the limit.
    auto const sql = fmt::format("SELECT {} FROM approvals WHERE {} AND (?2 IS NULL OR job_id = ?2) ORDER BY id DESC LIMIT ?3",
        APPROVAL_COLUMNS, status ? "status = ?1" : "?1 IS NULL");
    return query_approvals(db, sql, status, job, limit);
}

Result<std::vector<Approval>> select_approvals_by_stage_key_prefix(
    Database& db, std::optional<std::string> const& job, std::string_view prefix)
{
    if (!job)
        return query_by_stage_key_prefix(db, "", prefix);
    return query_by_stage_key_prefix(db, "job_id = ?1 AND ", prefix, *job);
}

Result<std::vector<Approval>> select_approvals_by_stage_key(Database& db, std::string const& job, std::string_view stage_key)
{
    auto const sql = fmt::format("SELECT {} FROM approvals WHERE job_id = ?1 AND stage_key = ?2 ORDER BY id", APPROVAL_COLUMNS);
    return query_approvals(db, sql, job, stage_key);
}

Result<std::vector<Approval>> select_approvals_to_by_stage_key_prefix(
    Database& db, std::string const& job, std::string_view prefix, std::string_view to)
{
    // SQLite's lower() folds ASCII letters alone, as addresses are compared everywhere else; the
    // index holds the folded address.
    return query_by_stage_key_prefix(db, "job_id = ?1 AND lower(to_addr) = lower(?2) AND ", prefix, job, to);
}

Result<std::vector<Approval>> load_approvals(
    DataState& data, std::optional<std::string> const& status, std::optional<std::string> const& job)
{
    return data.db.with([&](Database& db) { return select_approvals(db, status, job, approval_list_limit); });
}

Result<std::optional<Approval>> select_approval_by_id(Database& db, std::int64_t id)
{
    auto const sql = fmt::format("SELECT {} FROM approvals WHERE id = ?1", APPROVAL_COLUMNS);
    auto found = TRY(query_approvals(db, sql, id));
    if (found.empty())
        return std::optional<Approval>();
    return std::optional<Approval>(std::move(found.front()));
}

std::optional<std::string_view> withdrawn_reason(std::string_view status, std::optional<std::string> const& error)
{
    if (status == approval_expired && error == mailbox_removed_text)
        return mailbox_removed_text;
    return std::nullopt;
}

std::optional<std::string_view> withdrawn_reason(Approval const& approval)
{
    return withdrawn_reason(approval.status, approval.error);
}

Result<Approval> get_approval(DataState& data, std::int64_t id)
{
    auto found = TRY(data.db.with([&](Database& db) { return select_approval_by_id(db, id); }));
    if (!found)
        return Error::format("item #{} does not exist", id);
    return std::move(*found);
}

Error explain_not_pending(DataState& data, std::int64_t id)
{
    auto approval = get_approval(data, id);
    if (approval.is_error())
        return approval.release_error();
    // A dry run's approval could never have been sent, whatever became of it since.
    if (approval->dry_run)
        return Error { "This came from a dry run, so it cannot be sent." };
    auto const& status = approval->status;
    if (status == approval_sent)
        return Error { "This was already sent." };
    if (status == approval_sending)
        return Error { "This is being sent right now." };
    // Still pending yet refused: the decision's guard saw another item of its stage going out.
    if (status == approval_pending && approval->stage_key)
        return Error { "Another item for the same step was already sent or is being sent." };
    if (auto const reason = withdrawn_reason(approval.value()))
        return Error { std::string(*reason) };
    if (status == approval_expired)
        return Error { "This expired after 7 days without an answer." };
    if (status == approval_rejected)
        return Error { "This was already skipped." };
    return Error::format("This item is {}.", status);
}

Result<Approval> edit_approval_body(DataState& data, std::int64_t id, std::string const& body)
{
    if (text::trim(body).empty())
        return Error { "The text cannot be empty." };
    TRY(check_recipient(data, id));
    // Only while pending: once a decision has moved it on, the sender works with the text it read.
    auto changed = data.db.with([&](Database& db) -> Result<bool> {
        TRY(db.execute("UPDATE approvals SET body = ?2, error = NULL WHERE id = ?1 AND status = 'pending'", id, body));
        return db.changes() > 0;
    });
    if (changed.is_error())
        return changed.release_error();
    if (!changed.value())
        return explain_not_pending(data, id);
    return get_approval(data, id);
}

json::OrderedJson approval_ui_json(Approval const& approval)
{
    json::OrderedJson out = json::OrderedJson::object();
    out["id"] = approval.id;
    out["jobId"] = approval.job_id;
    out["runId"] = optional_json(approval.run_id);
    out["kind"] = approval.kind;
    out["toAddr"] = optional_json(approval.to_addr);
    out["subject"] = optional_json(approval.subject);
    out["body"] = optional_json(approval.body);
    out["metaJson"] = approval.meta_json;
    out["status"] = approval.status;
    out["createdAt"] = approval.created_at;
    out["decidedAt"] = optional_json(approval.decided_at);
    out["decidedVia"] = optional_json(approval.decided_via);
    out["dryRun"] = approval.dry_run;
    out["error"] = optional_json(approval.error);
    out["stageKey"] = optional_json(approval.stage_key);
    out["notifiedJson"] = approval.notified_json;
    auto const reason = withdrawn_reason(approval);
    out["withdrawn"] = reason ? json::OrderedJson(*reason) : json::OrderedJson(nullptr);
    return out;
}

}
