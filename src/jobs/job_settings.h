#pragma once

// What the person changes about a job: its switch, schedule and trust level, and the switch
// options some jobs offer. Each body takes the database lock for its statements only.

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "data/data_state.h"
#include "jobs/job_def.h"
#include "jobs/schedule.h"
#include "jobs/scheduler_state.h"

namespace welkinor {

// The definition with this id, or "unknown job '{}'".
Result<std::shared_ptr<JobDef const>> find_job_def(SchedulerState& state, std::string_view id);

struct JobOptionDef {
    std::string_view job_id;
    std::string_view name;
    std::string_view label;
};

// The switch options jobs offer, stored as the setting "job.<job id>.<name>", "1" for on.
inline constexpr std::array<JobOptionDef, 1> JOB_OPTIONS { {
    { "inbox-triage", "tidy",
        "Tidy: move receipts, newsletters and notifications into a Welkinor/Handled folder (security mail and mail "
        "from people always stay in the inbox)" },
} };

struct JobOptionValue {
    std::string name;
    std::string label;
    bool on { false };
};

// "job.<job id>.<name>".
std::string job_option_key(std::string_view job_id, std::string_view name);
// Only exactly "1" is on; a missing key, another value or a failed read is off.
bool job_option_on(Database& database, std::string_view job_id, std::string_view name);

Result<void> store_job_trust(
    SchedulerState& state, std::string_view id, std::string_view trust, std::optional<std::string> const& confirm_name);
Result<void> store_job_option(DataState& data, std::string_view id, std::string_view name, bool on);
// In JOB_OPTIONS order; an id without options, known or not, has none.
std::vector<JobOptionValue> job_option_values(DataState& data, std::string_view id);

// Command bodies.
Result<void> job_set_enabled(SchedulerState& state, std::string id, bool enabled);
Result<void> job_set_schedule(SchedulerState& state, std::string id, Schedule schedule);
Result<void> job_set_trust(SchedulerState& state, std::string id, std::string trust, std::optional<std::string> confirm_name);
Result<json::OrderedJson> job_options(DataState& data, std::string id);
Result<void> job_set_option(DataState& data, std::string id, std::string name, bool on);

}
