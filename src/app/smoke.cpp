/*
 * Runs the smoke test as a coroutine. It records whether the tray was built, then, under one
 * overall deadline, checks the data status on the blocking pool, the built-in job list, an
 * optional dry run set up by config.json, and finally waits for the window's first call. Each
 * check adds failure lines to the shared report instead of stopping the run. The report is written
 * to the smoke folder and the application exits with 0, 1 or 2.
 */
#include "app/smoke.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <fstream>
#include <optional>
#include <system_error>
#include <utility>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "app/data_status.h"
#include "app/smoke_dry_run.h"
#include "core/deadline.h"

namespace welkinor {

namespace {

long long whole_seconds(std::chrono::milliseconds limit)
{
    // The cast truncates toward zero, so a 1500 ms limit is reported as 1 s.
    return std::chrono::duration_cast<std::chrono::seconds>(limit).count();
}

asio::awaitable<void> check_data_status(Runtime& runtime, std::shared_ptr<SmokeState> smoke, std::shared_ptr<DataState> data)
{
    // The keyring and the database block: on the blocking pool, where the time limit can abandon them.
    auto reading = run_blocking(runtime, [data] { return read_data_status(*data); });
    auto status = co_await std::move(reading);
    // A failed read ends this check only; the checks after it still run.
    if (status.is_error()) {
        smoke_report_line(*smoke, fmt::format("data status: {}", status.error().text));
        co_return;
    }
    smoke->report.with([&](SmokeReport& report) {
        report.schema_version = status->schema_version;
        report.startup_error = status->startup_error;
        report.keychain = status->keychain.ok;
        report.keychain_message = status->keychain.message;
    });
    if (status->startup_error)
        smoke_report_line(*smoke, fmt::format("the data file did not open: {}", *status->startup_error));
    if (!status->keychain.ok)
        smoke_report_line(*smoke, fmt::format("keychain: {}", status->keychain.message.value_or("")));
}

void check_jobs(SmokeState& smoke, JobListSource const& jobs)
{
    std::vector<std::string> ids;
    // A missing source or a failed listing leaves ids empty, so the report then says
    // inbox_triage_id is not among the jobs.
    if (auto listed = jobs ? jobs() : Result<JobList>(JobList {}); !listed.is_error()) {
        for (auto const& job : listed.value())
            ids.push_back(job->id);
    }
    if (std::find(ids.begin(), ids.end(), inbox_triage_id) == ids.end())
        smoke_report_line(smoke, fmt::format("{} is not among the built-in jobs", inbox_triage_id));
    smoke.report.with([&](SmokeReport& report) { report.jobs = std::move(ids); });
}

// Only when the smoke folder holds config.json; a folder whose entry cannot be looked at counts
// as holding none. The section stops at its first error.
asio::awaitable<void> check_connections_and_dry_run(Runtime& runtime, std::shared_ptr<SmokeState> smoke,
    std::shared_ptr<ApprovalsState> approvals, JobListSource jobs, SmokeLimits limits)
{
    auto const path = smoke->folder / smoke_config_file;
    std::error_code error;
    bool const configured = std::filesystem::exists(path, error);
    if (error || !configured)
        co_return;

    // Reading the file and parsing it share one Result, so either failure is reported under the
    // same "dry run" prefix.
    auto section = [&]() -> Result<SmokeConfig> {
        auto const text = TRY(read_smoke_config_file(path));
        return read_smoke_config(text);
    }();
    if (section.is_error()) {
        smoke_report_line(*smoke, fmt::format("dry run: {}", section.error().text));
        co_return;
    }
    auto running = smoke_dry_run(runtime, std::move(approvals), section.release_value(), std::move(jobs), limits.run);
    auto const result = co_await std::move(running);
    if (result.is_error()) {
        smoke_report_line(*smoke, fmt::format("dry run: {}", result.error().text));
        co_return;
    }
    auto const& dry_run = result.value();
    // Any status other than "ok" adds a failure line, but the dry run is still recorded in the
    // report below.
    if (dry_run.status != "ok")
        smoke_report_line(
            *smoke, fmt::format("the dry run ended '{}': {}", dry_run.status, dry_run.error.value_or("")));
    smoke->report.with([&](SmokeReport& report) { report.dry_run = dry_run; });
}

asio::awaitable<void> wait_for_window(SmokeState& smoke, SmokeLimits limits)
{
    auto executor = co_await asio::this_coro::executor;
    auto const start = std::chrono::steady_clock::now();
    // Polls every window_poll until the flag is set or window_wait has passed; the last sleep can
    // overshoot the limit by up to one poll.
    while (!smoke.window_called.load() && std::chrono::steady_clock::now() - start < limits.window_wait) {
        asio::steady_timer timer(executor, limits.window_poll);
        co_await timer.async_wait(asio::use_awaitable);
    }
    if (!smoke.window_called.load())
        smoke_report_line(smoke, fmt::format("the window did not call the core within {} s", whole_seconds(limits.window_wait)));
}

std::string report_text(SmokeReport const& report)
{
    try {
        // The replace handler keeps invalid UTF-8 in texts from throwing; any other exception
        // leaves an empty report text.
        return smoke_report_json(report).dump(2, ' ', false, json::OrderedJson::error_handler_t::replace);
    } catch (...) {
        return {};
    }
}

}

asio::awaitable<void> run_smoke_checks(Runtime& runtime, std::shared_ptr<SmokeState> smoke,
    std::shared_ptr<DataState> data, std::shared_ptr<ApprovalsState> approvals, JobListSource jobs, SmokeLimits limits)
{
    // The checks run strictly in order, and the window wait comes last, so the window has the
    // whole time of the earlier checks to make its call.
    auto data_status_check = check_data_status(runtime, smoke, data);
    co_await std::move(data_status_check);
    check_jobs(*smoke, jobs);
    auto dry_run_check = check_connections_and_dry_run(runtime, smoke, std::move(approvals), std::move(jobs), limits);
    co_await std::move(dry_run_check);
    auto window_check = wait_for_window(*smoke, limits);
    co_await std::move(window_check);
}

asio::awaitable<void> smoke_task(Application& app, std::shared_ptr<SmokeState> smoke,
    std::shared_ptr<DataState> data, std::shared_ptr<ApprovalsState> approvals, TrayBuilt tray, JobListSource jobs,
    SmokeLimits limits)
{
    smoke->report.with([&](SmokeReport& report) {
        report.tray = tray == TrayBuilt::Yes;
        if (tray == TrayBuilt::No)
            report.failures.emplace_back("the tray icon could not be built");
    });

    // A check that throws must still end in a report and an exit: a smoke run that never exits
    // would hang whatever is waiting for it.
    std::optional<std::string> thrown;
    try {
        // finished is false when the checks did not complete within limits.checks, and the report
        // then says so.
        auto checks = with_deadline(limits.checks, run_smoke_checks(app.runtime(), smoke, data, std::move(approvals), std::move(jobs), limits));
        auto finished = co_await std::move(checks);
        if (!finished)
            smoke_report_line(*smoke, fmt::format("the checks did not finish within {} s", whole_seconds(limits.checks)));
    } catch (std::exception const& exception) {
        thrown = exception.what();
    }
    if (thrown)
        smoke_report_line(*smoke, fmt::format("the checks stopped: {}", *thrown));

    // ui and ok are set inside the report's with call and a copy is returned, so the file written
    // below does not change with later updates.
    auto const report = smoke->report.with([&](SmokeReport& current) {
        current.ui = smoke->window_called.load();
        current.ok = current.failures.empty();
        return current;
    });
    auto const written = write_smoke_report(smoke->folder, report);
    if (written.is_error())
        app.runtime().report_failure("smoke test", written.error().text);
    // Exit codes: 2 when the report could not be written, otherwise 1 when any failure line was
    // recorded and 0 when none was.
    app.exit(written.is_error() ? 2 : report.ok ? 0 : 1);
}

Result<void> write_smoke_report(std::filesystem::path const& folder, SmokeReport const& report)
{
    auto const path = folder / smoke_report_file;
    // trunc replaces a report from an earlier run, and binary keeps the JSON bytes unchanged.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out)
        return Error::format("could not write {}: {}", path.string(), std::strerror(errno));
    out << report_text(report);
    out.close();
    // Checked again after close, because a write that fails only when the stream is flushed shows
    // up here.
    if (!out)
        return Error::format("could not write {}: {}", path.string(), std::strerror(errno));
    return ok();
}

}
