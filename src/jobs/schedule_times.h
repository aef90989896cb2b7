#pragma once

// A schedule's slots in local wall-clock time and the two rules built on them: whether a
// switched-on job is due now, and when it runs next. Pure functions of their arguments: the
// caller passes the present instant and the local time zone; nothing here reads the clock.

#include <chrono>
#include <optional>
#include <string_view>
#include <vector>

#include <date/date.h>
#include <date/tz.h>

#include "core/time.h"
#include "jobs/job_row.h"
#include "jobs/schedule.h"

namespace welkinor {

// The slot times of one local calendar date, ascending, possibly none. A time text that does not
// read gives no slot (for every_hours: no slot at all unless both ends read).
std::vector<std::chrono::minutes> schedule_slots_on(Schedule const& schedule, date::local_days day);

// The instant at which the local clock shows `day` at `time`. Twice (clocks set back): the
// earlier. Never (clocks set forward): the same slot 30, 60, 90 or 120 minutes later, the first
// that exists; none of them existing, the wall-clock reading taken as UTC.
time::Instant resolve_local_slot(date::time_zone const& zone, date::local_days day, std::chrono::minutes time);

// A stored database time (RFC 3339 with an offset) as an instant; anything else is none.
std::optional<time::Instant> parse_stored_time(std::optional<std::string> const& text);

// Whether the latest slot at or before `now` (searching today and the eight dates before it) is
// later than both the last run and the switch-on time. Does not look at the switch.
bool is_job_due(JobRow const& row, time::Instant now, date::time_zone const& zone);

// The first slot strictly after `now`, searching today and the eight dates after it.
std::optional<time::Instant> next_run_after(time::Instant now, Schedule const& schedule, date::time_zone const& zone);

}
