#pragma once

// The "Your data" commands that act on all of the stored data at once: `export_data` writes
// the export archive for the person, `delete_everything` wipes the data and starts afresh.

#include <filesystem>
#include <string>
#include <string_view>

#include <date/tz.h>

#include "core/json.h"
#include "core/result.h"
#include "core/time.h"
#include "data/data_state.h"
#include "data/reset_database.h"
#include "jobs/scheduler_state.h"
#include "mcp/mcp_state.h"

namespace welkinor {

// The `export_data` command: the archive goes into the Downloads folder (made again when it is
// missing; else the home folder), named after the local time; the reply is its full path. Every
// failure names the folder it concerns.
Result<std::string> export_data(DataState& data);
// The same with the Downloads folder as chosen (or why there is none), the home folder, the
// present and the local zone given.
Result<std::string> export_data_into(DataState& data, Result<std::filesystem::path> const& downloads,
    Result<std::filesystem::path> const& home, time::Instant now, date::time_zone const* zone);

// What the person must type to delete everything, exactly.
inline constexpr std::string_view delete_confirmation = "DELETE";

// The `delete_everything` command: refused unless `confirm` is exactly "DELETE" and no job is
// running; then resets the database and seeds the job rows again. Replies {"keychainLeft": [...]}
// with the credential-store entries that could not be removed.
Result<json::OrderedJson> delete_everything(DataState& data, SchedulerState& scheduler, std::string const& confirm);
// The command as the page calls it: the assistant connector follows the data, so after a reset
// it is stopped and says so in its status and in mcp.json.
Result<json::OrderedJson> delete_everything(
    DataState& data, SchedulerState& scheduler, McpState& mcp, std::string const& confirm);
// The same with the opener of the fresh data file given.
Result<json::OrderedJson> delete_everything_with(DataState& data, SchedulerState& scheduler,
    std::string const& confirm, DatabaseFileOpener const& open_file);

}
