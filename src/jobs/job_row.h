#pragma once

// One row of the `jobs` table: what the person can change about a job (switch, schedule, trust),
// the per-job model choices, and what runs leave behind.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "data/database.h"

namespace welkinor {

struct JobRow {
    std::string id;
    // Any stored value other than 0 reads as on.
    bool enabled { false };
    std::string schedule_json;
    std::string trust;
    // "<connection id>:<model>" for this job only; the application never writes these.
    std::optional<std::string> model_fast;
    std::optional<std::string> model_strong;
    // UTC stamps made by the database: the start of the last real run, the last switch-on.
    std::optional<std::string> last_run_at;
    std::optional<std::string> enabled_at;
    std::string state_json;
};

// The columns a JobRow is read from, in its order, for a statement that names `jobs` as `j`; and
// the row read from them, starting at column `first`.
extern std::string_view const job_row_columns;
inline constexpr int job_row_column_count = 9;
Result<JobRow> read_job_row(Statement const& statement, int first);

// Every row in ascending id order, on a database the caller holds locked. A column of the wrong
// storage type fails the whole read; no partial list is returned.
Result<std::vector<JobRow>> load_job_rows(Database& database);
// The row with this id, or none.
Result<std::optional<JobRow>> load_job_row(Database& database, std::string_view id);

}
