#pragma once

// Smoke mode's self-test: run against the smoke folder's own data, check what a working
// installation needs, write report.json into the smoke folder and end the process with 0 (every
// check passed), 1 (a check failed) or 2 (the report could not be written).

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "app/application.h"
#include "app/smoke_dry_run.h"
#include "app/smoke_state.h"
#include "core/result.h"
#include "core/runtime.h"
#include "data/data_state.h"

namespace welkinor {

enum class TrayBuilt {
    Yes,
    No,
};


struct SmokeLimits {
    // For all checks together; the checks are abandoned where they stand when it passes.
    std::chrono::milliseconds checks = std::chrono::seconds(150);
    // How long the page has, after the other checks, to call core_info.
    std::chrono::milliseconds window_wait = std::chrono::seconds(60);
    std::chrono::milliseconds window_poll = std::chrono::milliseconds(200);
    // The dry run's own limits: the job's time limit unless set.
    RunLimits run {};
};

inline constexpr std::string_view smoke_config_file = "config.json";
inline constexpr std::string_view smoke_report_file = "report.json";

// The checks, in order: data status, built-in jobs, the connection and dry-run section (only when
// config.json exists), then the wait for the window's page. Each failure is a line of the report.
// `jobs` builds the job registry (the program's is `builtin_jobs`); each check builds its own.
asio::awaitable<void> run_smoke_checks(Runtime& runtime, std::shared_ptr<SmokeState> smoke,
    std::shared_ptr<DataState> data, std::shared_ptr<ApprovalsState> approvals, JobListSource jobs, SmokeLimits limits);

// The whole run: records the tray, runs the checks under their time limit, writes the report and
// exits the application. `app` is the process-long application handle.
asio::awaitable<void> smoke_task(Application& app, std::shared_ptr<SmokeState> smoke,
    std::shared_ptr<DataState> data, std::shared_ptr<ApprovalsState> approvals, TrayBuilt tray,
    JobListSource jobs = builtin_jobs, SmokeLimits limits = {});

// Writes report.json (two-space indent) into `folder`, creating or replacing it.
Result<void> write_smoke_report(std::filesystem::path const& folder, SmokeReport const& report);

}
