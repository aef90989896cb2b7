#include "jobs/run_history.h"

#include <algorithm>

namespace welkinor {

namespace {

constexpr std::uint32_t default_listed_runs = 20;

// The columns every run read selects from `runs` named `r`, in RunSummary order; the counts
// count rows of any kind, each through its table's run_id index.
constexpr std::string_view run_select_list
    = "r.id, r.job_id, r.started_at, r.finished_at, r.status, r.summary, r.error, r.dry_run,\n"
      "                    (SELECT COUNT(*) FROM items i WHERE i.run_id = r.id),\n"
      "                    (SELECT COUNT(*) FROM approvals a WHERE a.run_id = r.id)";

// Newest start (then newest id) first: see select_job_runs.
constexpr std::string_view newest_first = "ORDER BY r.started_at DESC, r.id DESC";

std::string const& run_columns()
{
    static std::string const columns = fmt::format("SELECT {}\n             FROM runs r ", run_select_list);
    return columns;
}

Result<RunSummary> read_run(Statement const& statement, int first = 0)
{
    RunSummary run;
    run.id = TRY(statement.i64(first));
    run.job_id = TRY(statement.text(first + 1));
    run.started_at = TRY(statement.text(first + 2));
    run.finished_at = TRY(statement.nullable_text(first + 3));
    run.status = TRY(statement.text(first + 4));
    run.summary = TRY(statement.nullable_text(first + 5));
    run.error = TRY(statement.nullable_text(first + 6));
    run.dry_run = TRY(statement.i64(first + 7)) != 0;
    run.items = TRY(statement.i64(first + 8));
    run.proposals = TRY(statement.i64(first + 9));
    return run;
}

Result<std::vector<RunSummary>> read_runs(Statement& statement)
{
    std::vector<RunSummary> runs;
    while (TRY(statement.step()) == StepResult::Row)
        runs.push_back(TRY(read_run(statement)));
    return runs;
}

}

json::OrderedJson run_summary_json(RunSummary const& run)
{
    return json::OrderedJson {
        { "id", run.id },
        { "jobId", run.job_id },
        { "startedAt", run.started_at },
        { "finishedAt", json::or_null(run.finished_at) },
        { "status", run.status },
        { "summary", json::or_null(run.summary) },
        { "error", json::or_null(run.error) },
        { "dryRun", run.dry_run },
        { "items", run.items },
        { "proposals", run.proposals },
    };
}

Result<std::vector<RunSummary>> select_job_runs(Database& database, std::string_view job_id, std::uint32_t limit)
{
    // Runs get their id and their start time as they are inserted, so newest start (then newest
    // id) is newest id first; in that order the (job_id, started_at) index hands out the newest
    // rows without reading and sorting every run of the job, and only those rows are counted.
    // Read for every job of every jobs overview: prepared once, its text built once.
    static std::string const sql = fmt::format("{}WHERE r.job_id = ?1 {} LIMIT ?2", run_columns(), newest_first);
    auto statement = TRY(database.prepare_cached(sql));
    TRY(statement->bind_all(job_id, std::int64_t { limit }));
    return read_runs(*statement);
}

Result<std::vector<JobWithNewestRun>> select_jobs_with_newest_run(Database& database)
{
    // One statement, so one snapshot without a transaction of its own around it: the job's
    // newest run is found through the (job_id, started_at) index as in select_job_runs.
    static std::string const sql = fmt::format(
        "SELECT {}, {}\n"
        "             FROM jobs j LEFT JOIN runs r\n"
        "               ON r.id = (SELECT r.id FROM runs r WHERE r.job_id = j.id {} LIMIT 1)\n"
        "            ORDER BY j.id",
        job_row_columns, run_select_list, newest_first);
    auto statement = TRY(database.prepare_cached(sql));
    std::vector<JobWithNewestRun> jobs;
    while (TRY(statement->step()) == StepResult::Row) {
        JobWithNewestRun job { TRY(read_job_row(*statement, 0)), std::nullopt };
        if (TRY(statement->nullable_i64(job_row_column_count)))
            job.newest = TRY(read_run(*statement, job_row_column_count));
        jobs.push_back(std::move(job));
    }
    return jobs;
}

Result<std::optional<RunSummary>> select_run(Database& database, std::int64_t run_id)
{
    auto statement = TRY(database.prepare(fmt::format("{}WHERE r.id = ?1", run_columns())));
    TRY(statement.bind_all(run_id));
    auto runs = TRY(read_runs(statement));
    if (runs.empty())
        return std::optional<RunSummary> {};
    return std::optional<RunSummary>(std::move(runs.front()));
}

Result<std::optional<std::string>> newest_ok_real_run_start(Database& database, std::string_view job_id)
{
    auto statement = TRY(database.prepare(fmt::format(
        "SELECT r.started_at FROM runs r WHERE r.job_id = ?1 AND r.dry_run = 0 AND r.status = 'ok' {} LIMIT 1", newest_first)));
    TRY(statement.bind_all(job_id));
    if (TRY(statement.step()) != StepResult::Row)
        return std::optional<std::string> {};
    return std::optional<std::string>(TRY(statement.text(0)));
}

Result<std::vector<RunSummary>> list_job_runs(DataState& data, std::string_view job_id, std::uint32_t limit)
{
    auto const capped = std::min(limit, max_listed_runs);
    return data.db.with([&](Database& database) { return select_job_runs(database, job_id, capped); });
}

Result<std::optional<std::string>> run_digest_text(DataState& data, std::int64_t run_id)
{
    struct Item {
        std::string kind;
        std::string data_json;
    };
    auto read = data.db.with([&](Database& database) -> Result<std::vector<Item>> {
        auto statement = TRY(database.prepare("SELECT kind, ref, data_json FROM items WHERE run_id = ?1 ORDER BY id"));
        TRY(statement.bind_all(run_id));
        std::vector<Item> rows;
        while (TRY(statement.step()) == StepResult::Row)
            rows.push_back({ TRY(statement.text(0)), TRY(statement.text(2)) });
        return rows;
    });
    auto const items = TRY(std::move(read));
    // Parsed after the lock is released; only the first digest item counts.
    auto const digest = std::find_if(items.begin(), items.end(), [](Item const& item) { return item.kind == "digest"; });
    if (digest == items.end())
        return std::optional<std::string> {};
    auto const value = json::parse(digest->data_json);
    if (value.is_error() || !value->is_object())
        return std::optional<std::string> {};
    auto const text = value->find("text");
    if (text == value->end() || !text->is_string())
        return std::optional<std::string> {};
    return std::optional<std::string>(text->get<std::string>());
}

Result<json::OrderedJson> job_runs(SchedulerState& state, std::string id, std::optional<std::uint32_t> limit)
{
    auto const runs = TRY(list_job_runs(*state.data, id, limit.value_or(default_listed_runs)));
    auto reply = json::OrderedJson::array();
    for (auto const& run : runs)
        reply.push_back(run_summary_json(run));
    return reply;
}

Result<json::OrderedJson> job_run_digest(DataState& data, std::int64_t run_id)
{
    auto const text = TRY(run_digest_text(data, run_id));
    if (!text)
        return json::OrderedJson(nullptr);
    return json::OrderedJson(*text);
}

}
