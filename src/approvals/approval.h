#pragma once

// One row of the approval queue and the queries every reader of the queue goes through: the
// window's lists, the phone channels, the connector and the jobs themselves.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "data/data_state.h"
#include "data/database.h"

namespace welkinor {

// An approval's status as stored. Every approval starts `pending`; a failed send returns it there.
inline constexpr std::string_view approval_pending = "pending";
inline constexpr std::string_view approval_sending = "sending";
inline constexpr std::string_view approval_sent = "sent";
inline constexpr std::string_view approval_rejected = "rejected";
inline constexpr std::string_view approval_expired = "expired";

// The fields in the order of APPROVAL_COLUMNS: a row maps onto them by column position.
struct Approval {
    std::int64_t id { 0 };
    std::string job_id;
    std::optional<std::int64_t> run_id;
    // Selects the sender; jobs write only "email".
    std::string kind;
    std::optional<std::string> to_addr;
    std::optional<std::string> subject;
    std::optional<std::string> body;
    // JSON text for the sender, "{}" when the job gave none.
    std::string meta_json;
    std::string status;
    std::string created_at;
    std::optional<std::string> decided_at;
    // "app", "phone", "trust-rule", "mcp" or "welkinor"; empty after expiry.
    std::optional<std::string> decided_via;
    // A dry run's approval can never be sent.
    bool dry_run { false };
    // The last failure, shown as "Last attempt failed"; also the note of a send whose recording failed.
    std::optional<std::string> error;
    // At most one approval per job and stage key is ever sending or sent.
    std::optional<std::string> stage_key;
    // Channel name to the reference that channel returned when it announced the approval.
    std::string notified_json;

    bool operator==(Approval const&) const = default;
};

inline constexpr std::string_view APPROVAL_COLUMNS
    = "id, job_id, run_id, kind, to_addr, subject, body, meta_json, status, created_at, decided_at, decided_via, "
      "dry_run, error, stage_key, notified_json";

// Why an item was withdrawn from the queue (its mailbox was removed) rather than decided or left
// to expire; none for every other item. A withdrawn item keeps the stored status `expired`, which
// the connector's clients and the phone channels read, with the reason in `error`; the status
// alone cannot tell, as an item that expired after a failed send keeps that failure there.
std::optional<std::string_view> withdrawn_reason(std::string_view status, std::optional<std::string> const& error);
std::optional<std::string_view> withdrawn_reason(Approval const& approval);

// Newest first (highest id), at most `limit`; an absent filter matches every row. Works on a
// database the caller holds locked. One row that does not convert fails the whole list.
Result<std::vector<Approval>> select_approvals(
    Database& db, std::optional<std::string> const& status, std::optional<std::string> const& job, std::int64_t limit);

// On a locked database: every approval whose stage key begins with `prefix` (byte for byte, letter
// case kept), of the job when one is given, in id order. With a job, the index on the job and the
// key finds them; without one, every row is read.
Result<std::vector<Approval>> select_approvals_by_stage_key_prefix(
    Database& db, std::optional<std::string> const& job, std::string_view prefix);

// On a locked database: the job's approvals under exactly this stage key, in id order.
Result<std::vector<Approval>> select_approvals_by_stage_key(Database& db, std::string const& job, std::string_view stage_key);

// On a locked database: the job's approvals to `to` (ASCII letter case aside) whose stage key
// begins with `prefix`, in id order, found by the index on the job, the folded address and the key.
Result<std::vector<Approval>> select_approvals_to_by_stage_key_prefix(
    Database& db, std::string const& job, std::string_view prefix, std::string_view to);

// The same under the lock, at most 500.
Result<std::vector<Approval>> load_approvals(
    DataState& data, std::optional<std::string> const& status, std::optional<std::string> const& job);

// On a locked database; no row gives none.
Result<std::optional<Approval>> select_approval_by_id(Database& db, std::int64_t id);

// Under the lock; no row fails with "item #{} does not exist".
Result<Approval> get_approval(DataState& data, std::int64_t id);

// Why a change that needs a pending approval did nothing: always an error, for the person.
Error explain_not_pending(DataState& data, std::int64_t id);

// Replaces the text of a pending approval (and clears its last failure); answers it as now stored.
Result<Approval> edit_approval_body(DataState& data, std::int64_t id, std::string const& body);

// The window's form: camel-case keys in the column order; meta and notified stay JSON text. Then
// "withdrawn": the reason the item was withdrawn, or null.
json::OrderedJson approval_ui_json(Approval const& approval);

}
