/*
 * Decides which waiting emails belong to a mail connection, matched by its id and creation time,
 * and withdraws them when that connection is removed. The removal hook installed here runs on the
 * locked database inside the removal's transaction. It expires the drafts and renames reply keys,
 * then spawns card updates that read the drafts after the lock is released. The count leaves dry
 * runs out, while the removal expires every waiting email written for the mailbox, dry runs
 * included.
 */
#include "approvals/approval_mailbox.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "approvals/approval_decision.h"
#include "approvals/reply_keys.h"
#include "mail/email_meta.h"
#include "mail/mail_config.h"
#include "mail/mailbox_load.h"

namespace welkinor {

namespace {

constexpr std::string_view email_kind = "email";

}

bool written_for(Approval const& approval, ConnectionIdentity const& mailbox)
{
    // Only email approvals carry email meta; any other kind belongs to no mailbox.
    if (approval.kind != email_kind)
        return false;
    auto const meta = read_email_meta(approval.meta_json);
    // One written for no mailbox in particular goes from whichever is first.
    return meta.connection_id && sends_from(meta, approval.created_at, mailbox);
}

Result<std::int64_t> count_waiting_for_mailbox(DataState& data, std::int64_t id)
{
    // Connections and the waiting list are read under one hold of the lock, so a removal cannot
    // fall between the two reads.
    return data.db.with([&](Database& db) -> Result<std::int64_t> {
        auto const connections = TRY(query_connections(db));
        auto const* const mailbox = find_mail_connection(connections, id);
        if (!mailbox)
            return 0;
        auto const waiting = TRY(select_approvals(db, std::string(approval_pending), std::nullopt, -1));
        // Dry runs are skipped because they can never go out: three pending emails for the
        // mailbox, one of them a dry run, count 2.
        return std::count_if(waiting.begin(), waiting.end(),
            [&](Approval const& approval) { return !approval.dry_run && written_for(approval, identity_of(*mailbox)); });
    });
}

Result<std::vector<std::int64_t>> retire_drafts_of(Database& db, ConnectionRow const& removed)
{
    std::vector<std::int64_t> retired;
    // Only a mail connection has drafts; for any other kind nothing is retired, though the hook
    // still renames reply keys.
    if (removed.kind != "mail")
        return retired;
    // Every waiting item: no limit (-1).
    auto const waiting = TRY(select_approvals(db, std::string(approval_pending), std::nullopt, -1));
    for (auto const& approval : waiting) {
        if (!written_for(approval, identity_of(removed)))
            continue;
        // The status guard leaves a row alone unless it is still pending; decided_at is the
        // current UTC time with milliseconds.
        TRY(db.execute("UPDATE approvals SET status = 'expired', error = ?2, "
                       "decided_at = strftime('%Y-%m-%dT%H:%M:%fZ','now') WHERE id = ?1 AND status = 'pending'",
            approval.id, mailbox_removed_text));
        // The id is kept so that this draft's phone cards can be updated once the transaction
        // ends.
        retired.push_back(approval.id);
    }
    return retired;
}

void retire_drafts_on_removal(std::shared_ptr<ApprovalsState> const& state)
{
    // A weak reference, because the hook is stored inside state->data: a strong one would keep the
    // approvals state alive for as long as its own data.
    std::weak_ptr<ApprovalsState> const weak = state;
    state->data->connection_changes.with([&](ConnectionChanges& changes) {
        changes.on_removal = [weak](Database& db, ConnectionRow const& removed) -> Result<void> {
            auto const retired = TRY(retire_drafts_of(db, removed));
            TRY(rename_earlier_reply_keys(db, removed));
            // When the approvals state is gone, the drafts are still expired and only the card
            // updates are left out.
            auto const approvals = weak.lock();
            if (!approvals)
                return ok();
            // The updates read the drafts once the removal's transaction has let go of the lock.
            for (auto const id : retired)
                spawn(approvals->runtime, fmt::format("updating the cards of #{}", id), update_approval_cards(approvals, id));
            return ok();
        };
    });
}

std::optional<std::string> mailbox_address(ConnectionRow const& row)
{
    if (row.kind != "mail")
        return std::nullopt;
    auto config = read_mail_config(row.config_json);
    if (config.is_error())
        return std::nullopt;
    return config.value().email;
}

std::optional<std::string> sending_address(Approval const& approval, std::vector<ConnectionRow> const& connections)
{
    if (approval.kind != email_kind)
        return std::nullopt;
    auto const meta = read_email_meta(approval.meta_json);
    auto const* const mailbox = find_mail_connection(connections, meta.connection_id);
    // A connection that only reuses the id fails sends_from, so such a draft has no sending
    // address.
    if (!mailbox || !sends_from(meta, approval.created_at, identity_of(*mailbox)))
        return std::nullopt;
    return mailbox_address(*mailbox);
}

}
