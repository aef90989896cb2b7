/*
 * Reads rows of the `jobs` table. job_row_columns and read_job_row must list the same nine columns
 * in the same order. Both loaders go through them, and the single-row lookup is built on the full
 * list.
 */
#include "jobs/job_row.h"

#include <fmt/format.h>

namespace welkinor {

std::string_view const job_row_columns
    = "j.id, j.enabled, j.schedule_json, j.trust, j.model_fast, j.model_strong, j.last_run_at, j.enabled_at, "
      "j.state_json";

// Columns are read at offsets first to first + 8, so a joined query can place the job's columns
// after its own.
Result<JobRow> read_job_row(Statement const& statement, int first)
{
    JobRow row;
    row.id = TRY(statement.text(first));
    row.enabled = TRY(statement.i64(first + 1)) != 0;
    row.schedule_json = TRY(statement.text(first + 2));
    row.trust = TRY(statement.text(first + 3));
    row.model_fast = TRY(statement.nullable_text(first + 4));
    row.model_strong = TRY(statement.nullable_text(first + 5));
    row.last_run_at = TRY(statement.nullable_text(first + 6));
    row.enabled_at = TRY(statement.nullable_text(first + 7));
    row.state_json = TRY(statement.text(first + 8));
    return row;
}

Result<std::vector<JobRow>> load_job_rows(Database& database)
{
    // The SQL is formatted once per process, and prepare_cached reuses the compiled statement.
    static std::string const sql = fmt::format("SELECT {} FROM jobs j ORDER BY j.id", job_row_columns);
    auto statement = TRY(database.prepare_cached(sql));
    std::vector<JobRow> rows;
    while (TRY(statement->step()) == StepResult::Row)
        rows.push_back(TRY(read_job_row(*statement, 0)));
    return rows;
}

Result<std::optional<JobRow>> load_job_row(Database& database, std::string_view id)
{
    // The lookup loads every row and compares ids in memory, so each call reads the whole table.
    auto rows = TRY(load_job_rows(database));
    for (auto& row : rows) {
        if (row.id == id)
            return std::optional<JobRow>(std::move(row));
    }
    return std::optional<JobRow> {};
}

}
