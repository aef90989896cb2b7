/*
 * Builds the shared approvals state and keeps its registries: senders mapped by approval kind and
 * an ordered list of phone channels, each behind its own read/write guard. Use the factory rather
 * than the constructor alone, because it installs the removal hook, which needs a shared pointer.
 */
#include "approvals/approvals_state.h"

#include "approvals/approval_mailbox.h"

#include <utility>

namespace welkinor {

ApprovalsState::ApprovalsState(Runtime& runtime_, std::shared_ptr<DataState> data_, JobNames job_names_)
    : runtime(runtime_)
    , data(std::move(data_))
    , job_names(std::move(job_names_))
    , senders(ApprovalSenders {})
    , notifiers(Notifiers {})
{
}

std::shared_ptr<ApprovalsState> new_approvals_state(
    Runtime& runtime, std::shared_ptr<DataState> data, JobNames job_names)
{
    auto state = std::make_shared<ApprovalsState>(runtime, std::move(data), std::move(job_names));
    retire_drafts_on_removal(state);
    return state;
}

void register_notifier(ApprovalsState& state, std::shared_ptr<Notifier> notifier)
{
    // Channels are asked in registration order; registering the same one twice asks it twice.
    state.notifiers.write([&](Notifiers& list) { list.push_back(std::move(notifier)); });
}

void register_sender(ApprovalsState& state, std::string kind, std::shared_ptr<ApprovalSender> sender)
{
    // A second sender for the same kind replaces the first.
    state.senders.write([&](ApprovalSenders& map) { map.insert_or_assign(std::move(kind), std::move(sender)); });
}

std::shared_ptr<ApprovalSender> find_sender(ApprovalsState& state, std::string_view kind)
{
    return state.senders.read([&](ApprovalSenders const& map) -> std::shared_ptr<ApprovalSender> {
        auto it = map.find(kind);
        return it == map.end() ? nullptr : it->second;
    });
}

Notifiers notifiers_snapshot(ApprovalsState& state)
{
    // Answers a copy, so callers can await each channel without holding the guard.
    return state.notifiers.read([](Notifiers const& list) { return list; });
}

std::string job_display_name(ApprovalsState const& state, std::string_view job_id)
{
    auto it = state.job_names.find(job_id);
    // An unknown job shows its id.
    return it == state.job_names.end() ? std::string(job_id) : it->second;
}

}
