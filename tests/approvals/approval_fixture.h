#pragma once

// An approval queue on an in-memory database (or the data state given) with two job rows
// (inbox-triage and invoice-chasing, trust "ask") and one run of each, plus a runtime to decide on.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "approvals/approval.h"
#include "approvals/approval_decision.h"
#include "approvals/approvals_state.h"
#include "core/runtime.h"

namespace welkinor::testing {

// What a test row differs in; everything else takes the table's defaults.
struct ApprovalSeed {
    std::string job_id { "inbox-triage" };
    std::optional<std::string> to_addr { "ann@example.com" };
    std::optional<std::string> subject { "Re: Lunch" };
    std::string body { "See you at noon." };
    std::optional<std::string> stage_key {};
    bool dry_run { false };
    std::string status { "pending" };
};

class ApprovalsTest : public ::testing::Test {
protected:
    ApprovalsTest();
    explicit ApprovalsTest(std::shared_ptr<DataState> data);

    // Runs SQL on the live database; a failure fails the test.
    void must(std::string_view sql);
    std::int64_t insert(ApprovalSeed const& seed = {});
    Approval stored(std::int64_t id);
    std::int64_t count(std::string_view sql);
    // Decides on the runtime and waits for the answer.
    Result<Approval> decide(std::int64_t id, DecideAction action, std::string via = "app");

    Runtime runtime;
    std::shared_ptr<ApprovalsState> state;
    // The run rows inserted for the two jobs.
    std::int64_t triage_run { 0 };
};

}
