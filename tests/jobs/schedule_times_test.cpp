/*
 * Checks the schedule-time functions. These read schedule JSON, list a local date's slot times,
 * resolve a wall-clock slot to an instant across clock changes, read stored timestamps, decide
 * whether a job is due, and find the next run. The helpers build instants from RFC 3339 text,
 * local dates and zones. `shown` renders an instant with the offset in force in a zone, so
 * expected values read as local times. `is_job_due` cases run through `row` and `next_run_after`
 * cases in Europe/Amsterdam. A job is due when the latest slot at or before now is strictly after
 * both its last run and its switch-on time.
 */
#include <gtest/gtest.h>

#include "jobs/schedule_times.h"

namespace welkinor {
namespace {

using namespace std::chrono_literals;
using std::chrono::minutes;

// Throws on unreadable text so a mistyped case aborts the test rather than comparing against an
// empty instant.
time::Instant at(char const* rfc3339)
{
    auto const parsed = time::parse_rfc3339(rfc3339);
    if (!parsed)
        throw std::invalid_argument(rfc3339);
    return *parsed;
}

// Returns the zone by reference, so callers can hold it across calls.
date::time_zone const& zone(char const* name) { return *date::locate_zone(name); }

date::local_days day(int y, unsigned m, unsigned d) { return date::local_days(date::year(y) / m / d); }

// A missing instant prints as "none", and times print without fractional seconds, so expected
// strings need no ".000".
std::string shown(std::optional<time::Instant> instant, date::time_zone const& in)
{
    if (!instant)
        return "none";
    return time::format_rfc3339_local(*instant, in, time::Fraction::None);
}

TEST(ParseScheduleJson, ReadsEachKindWithKeysInAnyOrder)
{
    struct Case {
        char const* text;
        Schedule schedule;
    };
    // Keys may come in any order with blanks around the object. `n` may be the largest 32-bit
    // value, and times are not checked while reading, so "x" is kept as is.
    Case const cases[] {
        { R"({"type":"every_hours","n":2,"from":"07:00","to":"20:00"})", EveryHours { 2, "07:00", "20:00" } },
        { R"( {"to":"20:00","n":4294967295,"from":"x","type":"every_hours"} )", EveryHours { 4294967295u, "x", "20:00" } },
        { R"({"type":"daily","at":" 8:30 "})", Daily { " 8:30 " } },
        { R"({"at":"08:00","type":"weekdays"})", Weekdays { "08:00" } },
    };
    for (auto const& [text, schedule] : cases) {
        auto const parsed = parse_schedule_json(text);
        ASSERT_FALSE(parsed.is_error()) << text << ": " << parsed.error().text;
        EXPECT_EQ(parsed.value(), schedule) << text;
        // A round trip through `schedule_to_json` must give the same schedule back, for every
        // kind.
        EXPECT_EQ(parse_schedule_json(schedule_to_json(parsed.value())).value(), schedule) << text;
    }
}

TEST(ParseScheduleJson, RefusesWithTheReadersOwnText)
{
    struct Case {
        char const* text;
        char const* error_start;
    };
    // Errors are matched by prefix against the JSON reader's own wording. Unknown and duplicate
    // keys, a wrong `type` casing, negative, fractional, quoted or too-large counts, and trailing
    // text are all refused.
    Case const cases[] {
        { "{}", "missing field `type`" },
        { "", "EOF while parsing" },
        { "not json", "expected ident" },
        { "[]", "invalid type: sequence" },
        { R"({"type":"Daily","at":"08:00"})", "unknown variant `Daily`, expected one of `every_hours`, `daily`, `weekdays`" },
        { R"({"type":"daily"})", "missing field `at`" },
        { R"({"type":"daily","at":"08:00","n":2})", "unknown field `n`, expected one of `type`, `at`" },
        { R"({"type":"daily","at":"08:00","at":"09:00"})", "duplicate field `at`" },
        { R"({"type":"every_hours","n":-1,"from":"07:00","to":"20:00"})", "invalid value: integer `-1`" },
        { R"({"type":"every_hours","n":2.5,"from":"07:00","to":"20:00"})", "invalid type: floating point `2.5`" },
        { R"({"type":"every_hours","n":"2","from":"07:00","to":"20:00"})", "invalid type: string \"2\"" },
        { R"({"type":"every_hours","n":4294967296,"from":"07:00","to":"20:00"})", "invalid value" },
        { R"({"type":"daily","at":8})", "invalid type: integer `8`" },
        { R"({"type":"daily","at":"08:00"} x)", "trailing characters" },
    };
    for (auto const& [text, error_start] : cases) {
        auto const parsed = parse_schedule_json(text);
        ASSERT_TRUE(parsed.is_error()) << text;
        // Only the start of the message is pinned, so extra detail the reader adds, such as a
        // position, does not break the check.
        EXPECT_TRUE(parsed.error().text.starts_with(error_start)) << text << " gave: " << parsed.error().text;
    }
}

TEST(ScheduleSlots, ListsEachDatesSlotsInOrder)
{
    auto const monday = day(2026, 12, 14);
    auto const saturday = day(2026, 12, 19);
    struct Case {
        char const* name;
        Schedule schedule;
        date::local_days on;
        std::vector<minutes> slots;
    };
    // Every-N-hours slots start at `from` and step by N while they stay at or before `to`. With N
    // 5 and 08:00–20:00 this gives 8, 13 and 18, and stops because 23 is past 20. With N 3 the
    // step lands on 20:00 exactly and is kept. If `from` is after `to`, only `from` is listed. An
    // unreadable time gives no slots, and weekday schedules give none on Saturday or Sunday.
    Case const cases[] {
        { "inbox triage default", EveryHours { 2, "07:00", "20:00" }, monday,
            { 7h, 9h, 11h, 13h, 15h, 17h, 19h } },
        { "a step lands on `to`", EveryHours { 3, "08:00", "20:00" }, monday, { 8h, 11h, 14h, 17h, 20h } },
        { "steps that do not divide the window", EveryHours { 5, "08:00", "20:00" }, monday, { 8h, 13h, 18h } },
        { "n 24", EveryHours { 24, "06:00", "23:00" }, monday, { 6h } },
        { "blanks around the times", EveryHours { 6, " 6:00 ", "12:00\t" }, saturday, { 6h, 12h } },
        { "from after to (never validated)", EveryHours { 2, "18:00", "08:00" }, monday, { 18h } },
        { "unreadable to", EveryHours { 2, "07:00", "24:00" }, monday, {} },
        { "unreadable from", EveryHours { 2, "7", "20:00" }, monday, {} },
        { "daily", Daily { "09:00" }, saturday, { 9h } },
        { "daily unreadable", Daily { "9" }, monday, {} },
        { "weekdays on a Monday", Weekdays { " 8:30 " }, monday, { 8h + 30min } },
        { "weekdays on Friday", Weekdays { "08:00" }, day(2026, 12, 18), { 8h } },
        { "weekdays on Saturday", Weekdays { "08:00" }, saturday, {} },
        { "weekdays on Sunday", Weekdays { "08:00" }, day(2026, 12, 20), {} },
    };
    for (auto const& [name, schedule, on, slots] : cases)
        EXPECT_EQ(schedule_slots_on(schedule, on), slots) << name;

    // With N 1 from 00:00 to 23:59 the last slot is 23:00, since 24:00 would be past 23:59, giving
    // 24 slots.
    auto const hourly = schedule_slots_on(EveryHours { 1, "00:00", "23:59" }, monday);
    ASSERT_EQ(hourly.size(), 24u);
    EXPECT_EQ(hourly.front(), 0min);
    EXPECT_EQ(hourly.back(), 23h);
}

// Only a hand-edited database holds these; they must end quickly with a short list.
TEST(ScheduleSlots, StoredCountsOutsideTheRangeNeitherLoopNorOverflow)
{
    auto const monday = day(2026, 12, 14);
    // Each count here is outside 1–24, and the expected result for every one is the single slot at
    // `from`, so the stepping must stop after the first slot.
    for (std::uint32_t n : { 0u, 25u, 71582789u, 4294967295u }) {
        EXPECT_EQ(schedule_slots_on(EveryHours { n, "07:00", "23:59" }, monday), std::vector<minutes> { 7h }) << n;
        auto const stored = EveryHours { n, "07:00", "23:59" };
        // `next_run_after` from 06:00 must also reach that single 07:00 slot for each count.
        EXPECT_EQ(shown(next_run_after(at("2026-12-14T06:00:00+01:00"), stored, zone("Europe/Amsterdam")),
                      zone("Europe/Amsterdam")),
            "2026-12-14T07:00:00+01:00")
            << n;
    }
}

TEST(ResolveLocalSlot, FindsTheInstantAcrossClockChanges)
{
    struct Case {
        char const* zone;
        date::local_days on;
        minutes time;
        char const* instant; // local, with the offset in force
    };
    // Inside a spring gap the reading moves forward in 30-minute steps until one exists. For
    // example, 02:15 tries 02:45, which is still in the gap, then 03:15, which exists. In a
    // repeated hour the earlier of the two readings is taken. On a skipped date, 09:00 stepped by
    // up to two hours never leaves the gap, so the reading is taken as UTC: 09:00Z shows as 23:00
    // at −10:00. 23:00 steps onto the next date's 00:00, which exists.
    Case const cases[] {
        { "Europe/Amsterdam", day(2026, 12, 14), 9h, "2026-12-14T09:00:00+01:00" },
        // 02:00 jumps to 03:00: a slot inside the gap moves forward in steps of 30 minutes.
        { "Europe/Amsterdam", day(2026, 3, 29), 2h + 30min, "2026-03-29T03:00:00+02:00" },
        { "Europe/Amsterdam", day(2026, 3, 29), 2h + 15min, "2026-03-29T03:15:00+02:00" },
        { "Europe/Amsterdam", day(2026, 3, 29), 2h, "2026-03-29T03:00:00+02:00" },
        // 03:00 goes back to 02:00: the first 02:30 is the slot.
        { "Europe/Amsterdam", day(2026, 10, 25), 2h + 30min, "2026-10-25T02:30:00+02:00" },
        // A half-hour change: 02:00 jumps to 02:30, and 02:00 goes back to 01:30.
        { "Australia/Lord_Howe", day(2026, 10, 4), 2h, "2026-10-04T02:30:00+11:00" },
        { "Australia/Lord_Howe", day(2026, 10, 4), 2h + 15min, "2026-10-04T02:45:00+11:00" },
        { "Australia/Lord_Howe", day(2026, 4, 5), 1h + 45min, "2026-04-05T01:45:00+11:00" },
        // Changes at midnight: 00:00 jumps to 01:00, and 24:00 goes back to 23:00 the day before.
        { "America/Santiago", day(2026, 9, 6), 0min, "2026-09-06T01:00:00-03:00" },
        { "America/Santiago", day(2026, 9, 6), 30min, "2026-09-06T01:00:00-03:00" },
        { "America/Santiago", day(2026, 4, 4), 23h + 30min, "2026-04-04T23:30:00-03:00" },
        // A whole date skipped: two hours later is still inside it, so the reading is taken as UTC.
        { "Pacific/Apia", day(2011, 12, 30), 9h, "2011-12-29T23:00:00-10:00" },
        // ... unless the steps reach the next date, which exists.
        { "Pacific/Apia", day(2011, 12, 30), 23h, "2011-12-31T00:00:00+14:00" },
        { "Pacific/Apia", day(2026, 12, 14), 9h, "2026-12-14T09:00:00+13:00" },
    };
    // Each instant is shown in the zone it was resolved in, so the expected strings carry the
    // offset in force after any clock change.
    for (auto const& [name, on, time, instant] : cases) {
        auto const& in = zone(name);
        EXPECT_EQ(shown(resolve_local_slot(in, on, time), in), instant) << name << " " << date::format("%F", on)
                                                                         << " " << time.count();
    }
    // The fallback instant is exactly the wall-clock reading as UTC.
    EXPECT_EQ(resolve_local_slot(zone("Pacific/Apia"), day(2011, 12, 30), 9h), at("2011-12-30T09:00:00Z"));
}

TEST(ParseStoredTime, ReadsRfc3339AndNothingElse)
{
    // Both Z and an explicit offset are read, and an instant equal to 09:00Z must compare equal to
    // 10:00 at +01:00.
    EXPECT_EQ(parse_stored_time(std::string("2026-12-14T09:00:00.000Z")), at("2026-12-14T10:00:00+01:00"));
    // A space in place of the "T" is accepted, but the offset is still required: the next line,
    // without one, is refused.
    EXPECT_EQ(parse_stored_time(std::string("2026-12-14 09:00:00+01:00")), at("2026-12-14T08:00:00Z"));
    EXPECT_FALSE(parse_stored_time(std::string("2026-12-14 09:00:00")));
    EXPECT_FALSE(parse_stored_time(std::string("yesterday")));
    // A missing stored value gives an empty result, just as unreadable text does.
    EXPECT_FALSE(parse_stored_time(std::nullopt));
}

JobRow row(std::string schedule_json, std::optional<std::string> last_run_at = std::nullopt,
    std::optional<std::string> enabled_at = std::nullopt)
{
    // Only the schedule, last run and switch-on time vary between cases; id and enabled are fixed
    // so they cannot affect the result.
    JobRow job;
    job.id = "ai-check";
    job.enabled = true;
    job.schedule_json = std::move(schedule_json);
    job.last_run_at = std::move(last_run_at);
    job.enabled_at = std::move(enabled_at);
    return job;
}

TEST(IsJobDue, OnlyTheLatestPastSlotCountsAgainstLastRunAndSwitchOn)
{
    auto constexpr daily10 = R"({"type":"daily","at":"10:00"})";
    auto constexpr triage = R"({"type":"every_hours","n":2,"from":"07:00","to":"20:00"})";
    auto constexpr weekdays8 = R"({"type":"weekdays","at":"08:00"})";
    auto constexpr midnight = R"({"type":"daily","at":"00:00"})";
    // Amsterdam is at +01:00 in these cases, so a 10:00 daily slot is 09:00Z. The candidate is the
    // latest slot at or before now, and now equal to the slot counts. A last run or switch-on
    // equal to the candidate makes the job not due, but one a millisecond earlier makes it due.
    // After a week of missed slots there is still a single due check for the latest slot. A last
    // run in the future blocks the job, and an unreadable last run counts as none. A schedule that
    // does not read, or fails validation, is never due.
    struct Case {
        char const* name;
        JobRow job;
        char const* now;
        bool due;
    };
    // 2026-12-14 is a Monday; Amsterdam is at +01:00.
    Case const cases[] {
        { "never ran, slot passed", row(daily10), "2026-12-14T10:00:00+01:00", true },
        { "never ran, yesterday's slot is the candidate", row(daily10), "2026-12-14T09:00:00+01:00", true },
        { "slot equals last run", row(daily10, "2026-12-14T09:00:00.000Z"), "2026-12-14T12:00:00+01:00", false },
        { "slot a millisecond after last run", row(daily10, "2026-12-14T08:59:59.999Z"), "2026-12-14T12:00:00+01:00",
            true },
        { "ran yesterday at the slot", row(daily10, "2026-12-13T09:00:00.000Z"), "2026-12-14T09:59:59+01:00", false },
        { "ran yesterday, today's slot passed", row(daily10, "2026-12-13T09:00:00.000Z"), "2026-12-14T10:00:30+01:00",
            true },
        { "switched on after the slot", row(daily10, std::nullopt, "2026-12-14T09:05:00.000Z"),
            "2026-12-14T23:00:00+01:00", false },
        { "switched on after the slot, next day", row(daily10, std::nullopt, "2026-12-14T09:05:00.000Z"),
            "2026-12-15T10:00:00+01:00", true },
        { "switched on just before the slot", row(daily10, std::nullopt, "2026-12-14T08:59:59.000Z"),
            "2026-12-14T10:00:00+01:00", true },
        { "slot equals switch-on", row(daily10, std::nullopt, "2026-12-14T09:00:00.000Z"), "2026-12-14T10:30:00+01:00",
            false },
        { "a week closed: one run for the latest slot", row(daily10, "2026-12-07T09:00:00.000Z"),
            "2026-12-14T11:00:00+01:00", true },
        { "last run in the future (clock set back)", row(daily10, "2026-12-16T09:00:00.000Z"),
            "2026-12-14T11:00:00+01:00", false },
        { "last run that does not read counts as none", row(daily10, "last week"), "2026-12-14T11:00:00+01:00", true },
        { "triage at 06:00: yesterday's 19:00", row(triage, "2026-12-13T17:00:00.000Z"), "2026-12-14T06:00:00+01:00",
            true },
        { "triage switched on 10:05 is not due at 10:59", row(triage, std::nullopt, "2026-12-14T09:05:00.000Z"),
            "2026-12-14T10:59:00+01:00", false },
        { "triage switched on 10:05 is due at 11:00", row(triage, std::nullopt, "2026-12-14T09:05:00.000Z"),
            "2026-12-14T11:00:00+01:00", true },
        // Monday 07:00: the candidate is Friday's 08:00.
        { "weekdays Monday morning, ran Friday", row(weekdays8, "2026-12-11T07:00:00.000Z"),
            "2026-12-14T07:00:00+01:00", false },
        { "weekdays Monday morning, ran Thursday", row(weekdays8, "2026-12-10T07:00:00.000Z"),
            "2026-12-14T07:00:00+01:00", true },
        { "weekdays Sunday, switched on Saturday", row(weekdays8, std::nullopt, "2026-12-12T10:00:00.000Z"),
            "2026-12-13T12:00:00+01:00", false },
        { "midnight exactly is today's slot", row(midnight, "2026-12-12T23:00:00.000Z"), "2026-12-14T00:00:00+01:00",
            true },
        { "midnight slot already run", row(midnight, "2026-12-13T23:00:00.000Z"), "2026-12-14T23:59:00+01:00", false },
        { "empty object", row("{}"), "2026-12-14T11:00:00+01:00", false },
        { "unknown kind", row(R"({"type":"hourly","at":"10:00"})"), "2026-12-14T11:00:00+01:00", false },
        { "extra key", row(R"({"type":"daily","at":"10:00","n":1})"), "2026-12-14T11:00:00+01:00", false },
        { "time that does not read", row(R"({"type":"daily","at":"10"})"), "2026-12-14T11:00:00+01:00", false },
    };
    // Every case uses the same zone; now is converted from its local offset to an instant before
    // the check.
    for (auto const& [name, job, now, due] : cases)
        EXPECT_EQ(is_job_due(job, at(now), zone("Europe/Amsterdam")), due) << name;
}

TEST(IsJobDue, ARunOnTheDateTheClocksGoBackSatisfiesTheRepeatedHour)
{
    auto const& amsterdam = zone("Europe/Amsterdam");
    // The slot is the first 02:30 (00:30Z); a run started then covers the second 02:30 (01:30Z).
    auto const job = row(R"({"type":"daily","at":"02:30"})", "2026-10-25T00:30:00.000Z");
    // At 01:30Z, the second 02:30, the candidate is still the first 02:30 (00:30Z), which equals
    // the last run, so the job is not due.
    EXPECT_FALSE(is_job_due(job, at("2026-10-25T01:30:00Z"), amsterdam));
    // The last run here is the previous day's 02:30 at +02:00 (00:30Z). At the first 02:30 that
    // run is older than the candidate, so the job is due.
    EXPECT_TRUE(is_job_due(row(R"({"type":"daily","at":"02:30"})", "2026-10-24T00:30:00.000Z"),
        at("2026-10-25T00:30:00Z"), amsterdam));
}

TEST(NextRunAfter, IsTheFirstSlotStrictlyAfterNow)
{
    struct Case {
        char const* name;
        Schedule schedule;
        char const* now;
        char const* next;
    };
    // The next run is strictly after now: at 09:00 on a two-hour schedule it is 11:00, and
    // midnight at midnight gives the next day's midnight. A Friday after the slot skips to Monday,
    // and a slot in the spring gap is resolved as `resolve_local_slot` does, to 03:00 at +02:00.
    // An unreadable time gives none.
    Case const cases[] {
        { "triage before the window", EveryHours { 2, "07:00", "20:00" }, "2026-12-14T06:00:00+01:00",
            "2026-12-14T07:00:00+01:00" },
        { "triage after the window", EveryHours { 2, "07:00", "20:00" }, "2026-12-14T19:30:00+01:00",
            "2026-12-15T07:00:00+01:00" },
        { "exactly at a slot", EveryHours { 2, "07:00", "20:00" }, "2026-12-14T09:00:00+01:00",
            "2026-12-14T11:00:00+01:00" },
        { "midnight at midnight", Daily { "00:00" }, "2026-12-14T00:00:00+01:00", "2026-12-15T00:00:00+01:00" },
        { "midnight at 23:59", Daily { "00:00" }, "2026-12-14T23:59:00+01:00", "2026-12-15T00:00:00+01:00" },
        { "weekdays Friday evening", Weekdays { "08:00" }, "2026-12-18T09:00:00+01:00", "2026-12-21T08:00:00+01:00" },
        { "weekdays Monday 07:00", Weekdays { "08:00" }, "2026-12-14T07:00:00+01:00", "2026-12-14T08:00:00+01:00" },
        { "into the spring gap", Daily { "02:30" }, "2026-03-28T12:00:00+01:00", "2026-03-29T03:00:00+02:00" },
        { "unreadable time", Daily { "8" }, "2026-12-14T07:00:00+01:00", "none" },
    };
    auto const& amsterdam = zone("Europe/Amsterdam");
    // Results are shown in Amsterdam time, so a next run across a clock change shows the new
    // offset.
    for (auto const& [name, schedule, now, next] : cases)
        EXPECT_EQ(shown(next_run_after(at(now), schedule, amsterdam), amsterdam), next) << name;
}

}
}
