#pragma once

// Smoke mode's connection and dry-run section: when the smoke folder holds config.json, the run
// connects the AI and the mailbox it names (local test servers), runs inbox triage once as a dry
// run, and removes the mailbox again. The mailbox password goes to the credential store only and
// is deleted with the connection; it never reaches the report, the log or the database.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "app/smoke_state.h"
#include "approvals/approvals_state.h"
#include "core/result.h"
#include "core/runtime.h"
#include "jobs/job_runs.h"
#include "jobs/registry.h"

namespace welkinor {

// The job registry as the checks build it; the program's is `builtin_jobs`.
using JobListSource = std::function<Result<JobList>()>;

struct SmokeConfig {
    // The test mailbox's address, also its sign-in name and the connection's name.
    std::string email;
    std::string password;
    std::uint16_t imap_port { 0 };
    std::uint16_t smtp_port { 0 };
    // Base address of the local OpenAI-compatible test server.
    std::string ai_base_url;
};

inline constexpr std::string_view smoke_ai_name = "Smoke test AI";
inline constexpr std::string_view smoke_model = "smoke";

// Strict reading: every key required, a repeated key refused, faults with line and column. A
// password of the wrong type is refused without quoting it.
Result<SmokeConfig> read_smoke_config(std::string_view text);

// The file's text; a failure is the system's description with its error number.
Result<std::string> read_smoke_config_file(std::filesystem::path const& path);

// The job the smoke test runs.
inline constexpr std::string_view inbox_triage_id = "inbox-triage";

// The definition whose id is `inbox_triage_id`; "inbox triage is missing" when there is none.
Result<std::shared_ptr<JobDef const>> find_inbox_triage_job(JobList const& jobs);

// The section from the parsed config on: AI connection and both roles, the mailbox, the dry run,
// the mailbox removed again whatever the run gave, the run's dry-run drafts counted. An error is
// what ended the section; a run that ended other than "ok" is still a result.
asio::awaitable<Result<SmokeDryRun>> smoke_dry_run(Runtime& runtime, std::shared_ptr<ApprovalsState> approvals,
    SmokeConfig config, JobListSource jobs, RunLimits limits = {});

}
