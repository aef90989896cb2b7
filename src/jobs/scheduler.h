#pragma once

// The background loop that runs switched-on jobs on their schedules and retires approvals that
// waited too long. A pass reads the clock once; passes never overlap and the next starts a full
// interval after the previous one ended. Every failure inside a pass is dropped: the loop never
// stops.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <date/tz.h>

#include "approvals/approvals_state.h"
#include "core/runtime.h"
#include "core/time.h"
#include "jobs/scheduler_state.h"

namespace welkinor {

inline constexpr std::chrono::seconds SCHEDULER_INTERVAL { 30 };
inline constexpr int EXPIRY_DAYS = 7;

// Starts every switched-on, due job with a definition, in id order, and returns the ids that
// were started. Nothing starts while the start-up error stands.
std::vector<std::string> start_due_jobs(
    Runtime& runtime, SchedulerState& state, time::Instant now, date::time_zone const& zone);

// Marks approvals pending for more than EXPIRY_DAYS expired (decision time set, no channel) and
// returns their ids; a failed statement expires nothing.
std::vector<std::int64_t> expire_approvals(ApprovalsState& approvals);

// The loop: a pass at once, then one `interval` after the end of each pass, until the process ends.
boost::asio::awaitable<void> scheduler_tick(Runtime& runtime, std::shared_ptr<SchedulerState> state,
    std::shared_ptr<time::Clock const> clock, date::time_zone const* zone,
    std::chrono::steady_clock::duration interval = SCHEDULER_INTERVAL);

// Spawns the loop once, on the system clock in the local zone chosen from TZ; when only UTC
// could be chosen, one warn row says why. Without any zone data no slot can be placed, so the
// loop is not started and an error row says so.
void start_scheduler_loop(Runtime& runtime, std::shared_ptr<SchedulerState> state);

}
