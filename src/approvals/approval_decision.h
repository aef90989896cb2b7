#pragma once

// The only way an approval leaves `pending` by a decision: approving moves it to `sending`, hands
// it to its kind's sender and records the outcome; skipping moves it to `rejected`. After every
// decision the phone channels are asked to update the approval's card, in a task of its own that
// the decision's answer does not wait for.
//
// Deciders race (window, phone, connector, trust rule): one guarded update from `pending`, under
// the database lock, lets exactly one of them through; the unique index of `sent` is the last
// guard against a stage going out twice.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "approvals/approval.h"
#include "approvals/approvals_state.h"
#include "core/result.h"
#include "data/database.h"

namespace welkinor {

enum class DecideAction {
    Approve,
    Skip,
};

// `decided_via` is who decides: "app", "phone", "trust-rule", "mcp" or "welkinor". Answers the
// approval as stored afterwards, or the failure text for the person.
boost::asio::awaitable<Result<Approval>> decide_approval(
    std::shared_ptr<ApprovalsState> state, std::int64_t id, DecideAction action, std::string decided_via);

// Asks each channel in order to update its card for the approval as now stored; failures become
// warn log rows. Called after expiry.
boost::asio::awaitable<void> update_approval_cards(std::shared_ptr<ApprovalsState> state, std::int64_t id);

// The same for the approval as given, in order, one channel after the other.
boost::asio::awaitable<void> update_each_card(std::shared_ptr<ApprovalsState> state, Approval approval);
// One channel's card; a failure becomes a warn log row with the channel's name as its source.
boost::asio::awaitable<void> update_card_of(
    std::shared_ptr<ApprovalsState> state, std::shared_ptr<Notifier> notifier, Approval approval);

// Starts the card updates as a task of their own: a decision is recorded and answered without
// waiting for a phone, as a slow or silent Telegram would otherwise hold the window for as long
// as its time limit (and "approve many" for the sum of them).
void start_card_updates(std::shared_ptr<ApprovalsState> state, Approval approval);

// On a locked database: whether `sent` records this job's stage key.
Result<bool> stage_already_sent(Database& db, std::string_view job_id, std::string_view stage_key);

// On a locked database: an approval still `sending` goes back to `pending` with the error.
Result<void> revert_to_pending(Database& db, std::int64_t id, std::string_view error);

}
