#pragma once

// The state objects every command and task shares, built once at start. The program's setup and
// the test host both build them here, so the host runs the commands against exactly what the
// program would have.

#include <filesystem>
#include <memory>

#include "app/application.h"
#include "app/update_state.h"
#include "core/result.h"
#include "data/data_state.h"
#include "approvals/approvals_state.h"
#include "jobs/registry.h"
#include "jobs/scheduler_state.h"
#include "mcp/mcp_state.h"
#include "platform/link_opener.h"
#include "phone/telegram_notifier.h"
#include "platform/secret_store.h"

namespace welkinor {

struct StateObjects {
    std::shared_ptr<DataState> data;
    // The built-in jobs in registry order; read-only from here on.
    JobList jobs;
    std::shared_ptr<ApprovalsState> approvals;
    std::shared_ptr<SchedulerState> scheduler;
    std::shared_ptr<UpdateState> update;
    std::shared_ptr<TelegramNotifier> telegram;
    std::shared_ptr<McpState> mcp;
};

// The start's steps from the data folder to the hand-over: creates `folder` when missing, opens
// its data file (or memory, with the start-up error), builds the data state on `secrets` and
// starts removing the secrets whose connection is gone, reads the job registry, puts interrupted
// sends back to waiting, builds the approvals state with the
// Telegram and ntfy notifiers (Telegram at the TelegramEndpoint the test host handed over, if any)
// and the email sender (trusting the managed MailTrust when the test host handed
// one over), starts filing the Sent copies an earlier stop left owed, starts the Telegram poller (the host runs it too), builds the scheduler state and seeds the job rows, builds the update state (its
// download page opens through `opener`), and hands the data, scheduler, approvals and update
// states, `opener` itself and the count of Sent copies being filed to `app`. Fails only where the start must stop: no database at all, or a built-in job
// definition that does not read.
// The program starts the scheduler loop; the test host does not, so no job starts and no
// approval expires behind a test's back.
enum class SchedulerLoop {
    Started,
    NotStarted,
};

Result<StateObjects> build_state_objects(Application& app, std::filesystem::path const& folder,
    std::shared_ptr<SecretStore> secrets, LinkOpener opener, SchedulerLoop loop = SchedulerLoop::NotStarted);

}
