/*
 * Checks the schedule checks. `parse_hhmm` accepts one- or two-digit hours 0–23 and minutes 0–59
 * with blanks around them, and quotes any other input exactly as given in its error.
 * `validate_schedule` tries its checks in a fixed order (hour count, start time, end time, then
 * start before end) and reports only the first that fails. `schedule_to_json` writes compact JSON
 * with the type first and the times as stored.
 */
#include <gtest/gtest.h>

#include "jobs/schedule.h"

namespace welkinor {
namespace {

using namespace std::chrono_literals;

// Leading zeros are optional on both parts, so "0:5" reads as 5 minutes; tabs, CR and LF around
// the time are trimmed like spaces.
TEST(ParseHhmm, ReadsHoursAndMinutesWithOptionalLeadingZerosAndSurroundingBlanks)
{
    struct Case {
        char const* text;
        std::chrono::minutes time;
    };
    Case const cases[] {
        { "08:30", 8h + 30min },
        { "8:30", 8h + 30min },
        { " 8:30 ", 8h + 30min },
        { "\t08:30\r\n", 8h + 30min },
        { "00:00", 0min },
        { "0:5", 5min },
        { "23:59", 23h + 59min },
    };
    for (auto const& [text, time] : cases) {
        auto const parsed = parse_hhmm(text);
        ASSERT_FALSE(parsed.is_error()) << text << ": " << parsed.error().text;
        EXPECT_EQ(parsed.value(), time) << text;
    }
}

TEST(ParseHhmm, RefusesAnythingElseQuotingTheTextAsGiven)
{
    // Refused forms include seconds, a dot separator, a suffix, out-of-range values such as 24:00
    // and 07:60, three digits on either side, a sign, a full-width digit and a blank before the
    // colon.
    for (char const* text : { "08:30:00", "8.30", "8:30 pm", "24:00", "07:60", "", " ", ":30", "8:", "123:00",
             "08:300", "-1:00", "+8:30", "８:30", "8 :30" }) {
        auto const parsed = parse_hhmm(text);
        ASSERT_TRUE(parsed.is_error()) << text;
        // The quoted text keeps every blank, so " " gives "' ' is not a time like 08:30".
        EXPECT_EQ(parsed.error().text, fmt::format("'{}' is not a time like 08:30", text));
    }
}

TEST(ValidateSchedule, AcceptsAndRefusesWithTheTextsInCheckOrder)
{
    struct Case {
        char const* name;
        Schedule schedule;
        char const* error; // none: accepted
    };
    // Each case names the first failing check. "n before times" has N 0 and unreadable times yet
    // gets the N error, and "from before to" gets the start-time error although both times are
    // unreadable.
    Case const cases[] {
        { "daily", Daily { "09:00" }, nullptr },
        { "daily with blanks", Daily { " 8:30 " }, nullptr },
        { "daily bad time", Daily { "24:00" }, "'24:00' is not a time like 08:30" },
        { "weekdays", Weekdays { "08:00" }, nullptr },
        { "weekdays bad time", Weekdays { "8.00" }, "'8.00' is not a time like 08:30" },
        { "every 2 hours", EveryHours { 2, "07:00", "20:00" }, nullptr },
        { "every 24 hours", EveryHours { 24, "06:00", "23:00" }, nullptr },
        { "every 1 hour", EveryHours { 1, "00:00", "23:59" }, nullptr },
        { "n 0", EveryHours { 0, "07:00", "20:00" }, "every N hours: N must be between 1 and 24" },
        { "n 25", EveryHours { 25, "07:00", "20:00" }, "every N hours: N must be between 1 and 24" },
        { "n before times", EveryHours { 0, "x", "y" }, "every N hours: N must be between 1 and 24" },
        { "from before to", EveryHours { 2, "x", "y" }, "'x' is not a time like 08:30" },
        { "bad to", EveryHours { 2, "07:00", "20:60" }, "'20:60' is not a time like 08:30" },
        { "equal times", EveryHours { 2, "09:00", "9:00" }, "the start time must be before the end time" },
        { "reversed window", EveryHours { 2, "18:00", "08:00" }, "the start time must be before the end time" },
    };
    for (auto const& [name, schedule, error] : cases) {
        auto const checked = validate_schedule(schedule);
        if (!error) {
            EXPECT_FALSE(checked.is_error()) << name << ": " << checked.error().text;
            continue;
        }
        ASSERT_TRUE(checked.is_error()) << name;
        EXPECT_EQ(checked.error().text, error) << name;
    }
}

TEST(ScheduleToJson, IsCompactWithTypeFirstAndTheTimesAsStored)
{
    // Keys are written in the order type, n, from, to, with no spaces between them.
    EXPECT_EQ(schedule_to_json(EveryHours { 3, "08:00", "17:00" }),
        R"({"type":"every_hours","n":3,"from":"08:00","to":"17:00"})");
    EXPECT_EQ(schedule_to_json(Daily { "09:00" }), R"({"type":"daily","at":"09:00"})");
    // Times are written exactly as stored, blanks included, since the schedule is never normalised
    // on the way out.
    EXPECT_EQ(schedule_to_json(Weekdays { " 8:30 " }), R"({"type":"weekdays","at":" 8:30 "})");
    // A double quote inside a time is escaped, so the output stays valid JSON.
    EXPECT_EQ(schedule_to_json(Daily { "a\"b" }), R"({"type":"daily","at":"a\"b"})");
}

}
}
