#pragma once

// A scheduler state over a fresh in-memory database with the built-in jobs seeded, and small
// helpers to set rows up and read single values back.

#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "approvals/approvals_state.h"
#include "jobs/registry.h"
#include "jobs/scheduler_state.h"
#include "jobs/seed_jobs.h"
#include "support/data_state_fixture.h"

namespace welkinor::testing {

class JobsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        auto jobs = builtin_jobs();
        ASSERT_FALSE(jobs.is_error()) << jobs.error().text;
        auto data = make_test_data_state("/nonexistent", DataFile::InMemory);
        approvals = new_approvals_state(runtime, data, job_names(jobs.value()));
        state = new_scheduler_state(data, approvals, job_map(jobs.value()));
        seed_jobs(*state);
    }

    void must(std::string_view sql)
    {
        auto const done = state->data->db.with([&](Database& db) { return db.exec(sql); });
        ASSERT_FALSE(done.is_error()) << sql << ": " << done.error().text;
    }

    // The first column of the first row as text (NULL is none); an empty result is "<no row>".
    std::optional<std::string> text(std::string_view sql)
    {
        auto value = state->data->db.with([&](Database& db) -> Result<std::optional<std::string>> {
            auto statement = TRY(db.prepare(sql));
            if (TRY(statement.step()) != StepResult::Row)
                return std::optional<std::string>("<no row>");
            return statement.nullable_text(0);
        });
        EXPECT_FALSE(value.is_error()) << sql << ": " << value.error().text;
        return value.is_error() ? std::nullopt : value.release_value();
    }

    std::int64_t number(std::string_view sql)
    {
        auto value = state->data->db.with([&](Database& db) -> Result<std::int64_t> {
            auto statement = TRY(db.prepare(sql));
            TRY(statement.step());
            return statement.i64(0);
        });
        EXPECT_FALSE(value.is_error()) << sql << ": " << value.error().text;
        return value.is_error() ? -1 : value.value();
    }

    // Before the states that hold it.
    Runtime runtime;
    std::shared_ptr<ApprovalsState> approvals;
    std::shared_ptr<SchedulerState> state;
};

}
