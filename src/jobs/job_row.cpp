#include "jobs/job_row.h"

namespace welkinor {

Result<std::vector<JobRow>> load_job_rows(Database& database)
{
    auto statement = TRY(database.prepare_cached(
        "SELECT id, enabled, schedule_json, trust, model_fast, model_strong, last_run_at, enabled_at, state_json\n"
        "             FROM jobs ORDER BY id"));
    std::vector<JobRow> rows;
    while (TRY(statement->step()) == StepResult::Row) {
        JobRow row;
        row.id = TRY(statement->text(0));
        row.enabled = TRY(statement->i64(1)) != 0;
        row.schedule_json = TRY(statement->text(2));
        row.trust = TRY(statement->text(3));
        row.model_fast = TRY(statement->nullable_text(4));
        row.model_strong = TRY(statement->nullable_text(5));
        row.last_run_at = TRY(statement->nullable_text(6));
        row.enabled_at = TRY(statement->nullable_text(7));
        row.state_json = TRY(statement->text(8));
        rows.push_back(std::move(row));
    }
    return rows;
}

Result<std::optional<JobRow>> load_job_row(Database& database, std::string_view id)
{
    auto rows = TRY(load_job_rows(database));
    for (auto& row : rows) {
        if (row.id == id)
            return std::optional<JobRow>(std::move(row));
    }
    return std::optional<JobRow> {};
}

}
