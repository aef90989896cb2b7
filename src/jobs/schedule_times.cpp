/*
 * Turns a stored schedule into concrete instants. schedule_slots_on lists one date's slot times as
 * minutes since midnight, and resolve_local_slot places one slot in the zone. The two searches
 * walk dates from today for at most nine dates: is_job_due goes backward and next_run_after goes
 * forward. Every time text is parsed where it is used, so a text that does not read only drops its
 * slots; the call still completes. Nothing is kept between calls.
 */
#include "jobs/schedule_times.h"

#include <algorithm>
#include <cstdint>

namespace welkinor {

namespace {

using namespace std::chrono_literals;

// Today and eight dates on one side of it bound every search.
constexpr int searched_dates = 9;
// Up to two hours past a slot that falls into a clock change.
constexpr int forward_tries = 5;

bool is_weekday(date::local_days day)
{
    auto const weekday = date::weekday(day);
    return weekday != date::Saturday && weekday != date::Sunday;
}

// The local calendar date containing `at`: the zone's wall-clock reading truncated to whole days,
// so the date can differ from the UTC date near midnight.
date::local_days local_date_of(time::Instant at, date::time_zone const& zone)
{
    return date::floor<date::days>(zone.to_local(at));
}

// `from` is always the first slot, even when it is later than `to`. For example, n 2 from 07:00 to
// 20:00 gives 07:00, 09:00 … 19:00, seven slots, because 21:00 (1260 minutes) is past 1200.
std::vector<std::chrono::minutes> every_hours_slots(EveryHours const& every)
{
    auto const from = parse_hhmm(every.from);
    auto const to = parse_hhmm(every.to);
    if (from.is_error() || to.is_error())
        return {};
    std::vector<std::chrono::minutes> slots { from.value() };
    // Counted in 64 bits: a stored `n` near 2^32 hours (only possible by editing the database)
    // must end the list, not wrap around. An `n` of 0 (the same) gives the one slot `from`
    // instead of a list that never ends.
    if (every.n == 0)
        return slots;
    std::int64_t const step = std::int64_t { every.n } * 60;
    std::int64_t const last = to.value().count();
    std::int64_t const day = 24 * 60;
    // The bound of one day ends the list before 24:00 even where `to` would allow more slots.
    for (std::int64_t next = from.value().count() + step; next <= last && next < day; next += step)
        slots.push_back(std::chrono::minutes(next));
    return slots;
}

}

std::vector<std::chrono::minutes> schedule_slots_on(Schedule const& schedule, date::local_days day)
{
    auto const one_slot = [](std::string const& at) -> std::vector<std::chrono::minutes> {
        auto const time = parse_hhmm(at);
        if (time.is_error())
            return {};
        return { time.value() };
    };
    return std::visit(ScheduleVisitor {
                          [](EveryHours const& every) { return every_hours_slots(every); },
                          [&](Daily const& daily) { return one_slot(daily.at); },
                          [&](Weekdays const& weekdays) {
                              // A weekend date gives no slot, so both searches pass over it to the
                              // next date.
                              if (!is_weekday(day))
                                  return std::vector<std::chrono::minutes> {};
                              return one_slot(weekdays.at);
                          },
                      },
        schedule);
}

// Tries the wall time at k = 0 to 4, each 30 minutes later. The first reading the zone maps to a
// single instant wins, and a reading the zone repeats takes the earlier instant. For example, with
// 02:00–03:00 skipped, a 02:30 slot does not exist, so 03:00 is used.
time::Instant resolve_local_slot(date::time_zone const& zone, date::local_days day, std::chrono::minutes time)
{
    for (int k = 0; k < forward_tries; ++k) {
        auto const wall = date::local_seconds(day) + time + k * 30min;
        auto const info = zone.get_info(wall);
        if (info.result == date::local_info::unique)
            return zone.to_sys(wall);
        if (info.result == date::local_info::ambiguous)
            return zone.to_sys(wall, date::choose::earliest);
    }
    // Reached only when all five readings fall into a gap; the wall reading is reinterpreted as
    // UTC so the caller still gets an instant.
    return date::sys_seconds((date::local_seconds(day) + time).time_since_epoch());
}

std::optional<time::Instant> parse_stored_time(std::optional<std::string> const& text)
{
    if (!text)
        return std::nullopt;
    return time::parse_rfc3339(*text);
}

bool is_job_due(JobRow const& row, time::Instant now, date::time_zone const& zone)
{
    // A schedule JSON that does not read makes the job never due.
    auto const schedule = parse_schedule_json(row.schedule_json);
    if (schedule.is_error())
        return false;
    auto const last_run = parse_stored_time(row.last_run_at);
    auto const switched_on = parse_stored_time(row.enabled_at);

    auto const today = local_date_of(now, zone);
    std::optional<time::Instant> candidate;
    // Dates go back from today, and slots go newest first within each date (hence the reverse), so
    // the first slot not after `now` is the latest that has passed. For example, with daily 08:00
    // and now 07:00, yesterday's 08:00 is the candidate.
    for (int d = 0; d < searched_dates && !candidate; ++d) {
        auto const day = today - date::days(d);
        auto slots = schedule_slots_on(schedule.value(), day);
        std::reverse(slots.begin(), slots.end());
        for (auto const time : slots) {
            auto const at = resolve_local_slot(zone, day, time);
            if (at <= now) {
                candidate = at;
                break;
            }
        }
    }
    if (!candidate)
        return false;
    // Both comparisons are strict. A job switched on at 09:00 after an 08:00 slot is not due for
    // that slot, so it waits for the next one.
    return (!last_run || *candidate > *last_run) && (!switched_on || *candidate > *switched_on);
}

std::optional<time::Instant> next_run_after(time::Instant now, Schedule const& schedule, date::time_zone const& zone)
{
    auto const today = local_date_of(now, zone);
    // Dates ascend and slots ascend within a date, so the first slot after `now` is the earliest.
    // No readable time gives none.
    for (int d = 0; d < searched_dates; ++d) {
        auto const day = today + date::days(d);
        for (auto const time : schedule_slots_on(schedule, day)) {
            auto const at = resolve_local_slot(zone, day, time);
            if (at > now)
                return at;
        }
    }
    return std::nullopt;
}

}
