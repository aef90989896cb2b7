/*
 * Carries out the two whole-data commands. Export chooses the local zone and the Downloads and
 * home folders, then export_data_into picks the folder, names the archive by timestamp and writes
 * it. Deletion checks the typed confirmation and running jobs, resets the database through an
 * opener passed in, and seeds the jobs again. The page-facing overload makes the connector follow
 * the reset whatever the result.
 */
#include "app/data_commands.h"

#include "data/export_archive.h"
#include "data/migrations.h"
#include "jobs/seed_jobs.h"
#include "mcp/mcp_server.h"
#include "platform/folders.h"

namespace welkinor {

Result<std::string> export_data(DataState& data)
{
    auto const zone = time::choose_time_zone_from_environment();
    return export_data_into(data, downloads_folder_location(), home_folder(), time::SystemClock().now(),
        zone.is_error() ? nullptr : zone.value().zone);
}

Result<std::string> export_data_into(DataState& data, Result<std::filesystem::path> const& downloads,
    Result<std::filesystem::path> const& home, time::Instant now, date::time_zone const* zone)
{
    if (downloads.is_error())
        return downloads.error();
    auto const folder = TRY(ready_downloads_folder(downloads.value(), home));
    auto const target = export_archive_path(folder, export_timestamp(now, zone));
    TRY(write_export_archive(data, target));
    return target.string();
}

Result<json::OrderedJson> delete_everything(DataState& data, SchedulerState& scheduler, std::string const& confirm)
{
    return delete_everything_with(data, scheduler, confirm, open_database);
}

Result<json::OrderedJson> delete_everything(
    DataState& data, SchedulerState& scheduler, McpState& mcp, std::string const& confirm)
{
    auto reply = delete_everything(data, scheduler, confirm);
    // Also after a failed step: once the old file was closed, the data in use has no mode.
    mcp_follow_data_reset(mcp);
    return reply;
}

Result<json::OrderedJson> delete_everything_with(DataState& data, SchedulerState& scheduler,
    std::string const& confirm, DatabaseFileOpener const& open_file)
{
    if (confirm != delete_confirmation)
        return Error { "not confirmed" };
    // The check and the reset are separate steps: a run that starts between them is not stopped.
    if (any_job_running(scheduler))
        return Error { "A job is running right now. Wait until it finishes, then delete." };
    // TRY returns a failed reset's error before seed_jobs runs, so the job rows are seeded only
    // after a successful reset; the credential-store entries it could not remove become the reply.
    auto const entries_left = TRY(reset_database(data, open_file));
    seed_jobs(scheduler);
    return json::OrderedJson { { "keychainLeft", entries_left } };
}

}
