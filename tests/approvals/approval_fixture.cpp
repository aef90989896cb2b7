/*
 * Builds the shared approvals test base: an in-memory data state, an approvals state that knows
 * two jobs, seeded job rows and one triage run. It also supplies helpers that run SQL, seed
 * approval rows, read them back, count, and run a decision synchronously. The helpers throw on
 * database errors, so a broken setup fails loudly.
 */
#include "approval_fixture.h"

#include <stdexcept>
#include <utility>

#include "support/data_state_fixture.h"
#include "support/run_task.h"

namespace welkinor::testing {

ApprovalsTest::ApprovalsTest()
    : ApprovalsTest(make_test_data_state("/nonexistent", DataFile::InMemory))
{
}

// Both jobs are inserted, and triage_run takes the id of the single run through count, which reads
// the first column of the first row.
ApprovalsTest::ApprovalsTest(std::shared_ptr<DataState> data)
    : state(new_approvals_state(
          runtime, std::move(data), { { "inbox-triage", "Inbox triage" }, { "invoice-chasing", "Invoice chasing" } }))
{
    must("INSERT INTO jobs(id) VALUES ('inbox-triage'), ('invoice-chasing')");
    must("INSERT INTO runs(job_id) VALUES ('inbox-triage')");
    triage_run = count("SELECT max(id) FROM runs");
}

void ApprovalsTest::must(std::string_view sql)
{
    auto done = state->data->db.with([&](Database& db) { return db.exec(sql); });
    if (done.is_error())
        throw std::runtime_error(done.error().text);
}

std::int64_t ApprovalsTest::insert(ApprovalSeed const& seed)
{
    // Kind is always 'email' and dry_run is stored as 0 or 1. It returns the new row's id.
    return state->data->db.with([&](Database& db) {
        auto done = db.execute("INSERT INTO approvals(job_id, kind, to_addr, subject, body, stage_key, dry_run, status) "
                               "VALUES (?1, 'email', ?2, ?3, ?4, ?5, ?6, ?7)",
            seed.job_id, seed.to_addr, seed.subject, seed.body, seed.stage_key, seed.dry_run ? 1 : 0, seed.status);
        if (done.is_error())
            throw std::runtime_error(done.error().text);
        return db.last_insert_rowid();
    });
}

Approval ApprovalsTest::stored(std::int64_t id)
{
    auto approval = get_approval(*state->data, id);
    if (approval.is_error())
        throw std::runtime_error(approval.error().text);
    return approval.release_value();
}

std::int64_t ApprovalsTest::count(std::string_view sql)
{
    return state->data->db.with([&](Database& db) {
        auto statement = db.prepare(sql);
        // A prepare or step failure throws with the SQL text, so a bad query names itself in the
        // failure.
        if (statement.is_error() || statement.value().step().is_error())
            throw std::runtime_error(std::string(sql));
        return statement.value().i64(0).value();
    });
}

Result<Approval> ApprovalsTest::decide(std::int64_t id, DecideAction action, std::string via)
{
    // An empty result from run_task becomes an error, so callers always get a Result.
    auto answer = run_task(runtime, decide_approval(state, id, action, std::move(via)));
    if (!answer)
        return Error { "the decision did not finish" };
    return std::move(*answer);
}

}
