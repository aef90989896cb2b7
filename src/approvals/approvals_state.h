#pragma once

// The approval queue's state: built once at start and shared by reference with every command,
// task and job that proposes, decides or lists approvals.

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "approvals/approval_notifier.h"
#include "approvals/approval_sender.h"
#include "approvals/job_names.h"
#include "core/runtime.h"
#include "data/data_state.h"
#include "data/guarded.h"

namespace welkinor {

// Approval kind to its sender.
using ApprovalSenders = std::map<std::string, std::shared_ptr<ApprovalSender>, std::less<>>;
// In registration order, which is the order every call walks them (Telegram before ntfy).
using Notifiers = std::vector<std::shared_ptr<Notifier>>;

struct ApprovalsState {
    ApprovalsState(Runtime& runtime_, std::shared_ptr<DataState> data_, JobNames job_names_);

    // Card updates run on it as tasks of their own, after the decision has been answered.
    Runtime& runtime;
    std::shared_ptr<DataState> const data;
    // Every built-in job's id to its display name; never changes, so it is read without a lock.
    JobNames const job_names;
    // Filled during start-up.
    SharedGuarded<ApprovalSenders> senders;
    SharedGuarded<Notifiers> notifiers;
};

// With no senders and no notifiers. A mailbox's removal retires the drafts written for it from
// then on.
std::shared_ptr<ApprovalsState> new_approvals_state(
    Runtime& runtime, std::shared_ptr<DataState> data, JobNames job_names);

// Appends a channel; the order of registration is the order of notification.
void register_notifier(ApprovalsState& state, std::shared_ptr<Notifier> notifier);
// An entry of the same kind is replaced.
void register_sender(ApprovalsState& state, std::string kind, std::shared_ptr<ApprovalSender> sender);

// The sender for a kind, or null. The read lock is held only for the look-up.
std::shared_ptr<ApprovalSender> find_sender(ApprovalsState& state, std::string_view kind);

// A copy of the channel list taken under the read lock, so no channel is ever called under it.
Notifiers notifiers_snapshot(ApprovalsState& state);

// The job's display name, or the id itself for a job the registry does not know.
std::string job_display_name(ApprovalsState const& state, std::string_view job_id);

}
