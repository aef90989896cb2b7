/*
 * Builds the connector's shared state. Arguments are moved into the const members. Every other
 * member starts from its in-class value: no run, no sessions, no key in memory and an ask counter
 * at zero.
 */
#include "mcp/mcp_state.h"

#include "mcp/mcp_server_run.h"

namespace welkinor {

McpState::McpState(Runtime& runtime_, std::filesystem::path data_dir_, std::shared_ptr<DataState> data_,
    std::shared_ptr<ApprovalsState> approvals_, std::shared_ptr<SchedulerState> scheduler_)
    : runtime(runtime_)
    , data_dir(std::move(data_dir_))
    , data(std::move(data_))
    , approvals(std::move(approvals_))
    , scheduler(std::move(scheduler_))
    , turns(runtime_)
{
}

std::shared_ptr<McpState> new_mcp_state(Runtime& runtime, std::filesystem::path data_dir,
    std::shared_ptr<DataState> data, std::shared_ptr<ApprovalsState> approvals,
    std::shared_ptr<SchedulerState> scheduler)
{
    return std::make_shared<McpState>(
        runtime, std::move(data_dir), std::move(data), std::move(approvals), std::move(scheduler));
}

}
