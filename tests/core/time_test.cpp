/*
 * Tests the time helpers. The utc helper below builds exact instants for every case, and writers
 * and readers are checked against each other. Instants are written as database stamps and RFC 3339
 * text, read back from RFC 3339, and given in a local zone across daylight-saving changes. The
 * tests also cover local month bounds, picking a zone from a name, a zone cached on a symlink's
 * target, and a clock that moves only when told.
 */
#include "core/time.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace welkinor::time {
namespace {

using namespace std::chrono;

// Builds an instant from UTC calendar fields: the day from sys_days, plus each duration, cast to
// Instant's duration. For example, utc(2026, 3, 1, 9, 15, 2, 417'000'000) is 09:15:02.417 UTC on 1
// March 2026.
Instant utc(int y, unsigned mo, unsigned d, int h, int mi, int s, long long nanos = 0)
{
    return time_point_cast<Instant::duration>(
        sys_days(year(y) / month(mo) / day(d)) + hours(h) + minutes(mi) + seconds(s) + nanoseconds(nanos));
}

TEST(Time, DbStampHasMillisecondsAndZ)
{
    // The stamp always has three fraction digits: 417'000'000 ns is written as ".417", and no
    // nanoseconds is written as ".000".
    EXPECT_EQ(format_db_stamp(utc(2026, 3, 1, 9, 15, 2, 417'000'000)), "2026-03-01T09:15:02.417Z");
    EXPECT_EQ(format_db_stamp(utc(2026, 3, 1, 9, 15, 2)), "2026-03-01T09:15:02.000Z");
    // Cut, not rounded: 999.9 ms stays in the same second.
    EXPECT_EQ(format_db_stamp(utc(1999, 12, 31, 23, 59, 59, 999'900'000)), "1999-12-31T23:59:59.999Z");
}

TEST(Time, Rfc3339Writing)
{
    // The offset is minutes east of UTC and is added to the instant before writing. So 08:05 UTC
    // at +60 reads 09:05+01:00, and 09:05 UTC at -330 reads 03:35-05:30.
    struct Case {
        Instant at;
        minutes offset;
        Fraction fraction;
        ZeroOffset zero;
        char const* expected;
    };
    // Fraction::AsNeeded writes 3, 6 or 9 digits, whichever the nanoseconds need: 120'000'000
    // gives .120, 120'500'000 gives .120500, and 1 gives .000000001. ZeroOffset only matters at a
    // zero offset, where it picks "Z" or "+00:00".
    Case const cases[] = {
        { utc(2024, 1, 2, 8, 5, 0), minutes(60), Fraction::None, ZeroOffset::Z, "2024-01-02T09:05:00+01:00" },
        { utc(2024, 1, 2, 9, 5, 0), minutes(0), Fraction::None, ZeroOffset::Z, "2024-01-02T09:05:00Z" },
        { utc(2024, 1, 2, 9, 5, 0), minutes(0), Fraction::None, ZeroOffset::Numeric, "2024-01-02T09:05:00+00:00" },
        { utc(2024, 1, 2, 9, 5, 0), minutes(-330), Fraction::None, ZeroOffset::Z, "2024-01-02T03:35:00-05:30" },
        { utc(2024, 1, 2, 9, 5, 0, 120'000'000), minutes(0), Fraction::AsNeeded, ZeroOffset::Numeric, "2024-01-02T09:05:00.120+00:00" },
        { utc(2024, 1, 2, 9, 5, 0, 120'500'000), minutes(0), Fraction::AsNeeded, ZeroOffset::Numeric, "2024-01-02T09:05:00.120500+00:00" },
        { utc(2024, 1, 2, 9, 5, 0, 1), minutes(0), Fraction::AsNeeded, ZeroOffset::Numeric, "2024-01-02T09:05:00.000000001+00:00" },
        { utc(2024, 1, 2, 9, 5, 0, 120'000'000), minutes(0), Fraction::None, ZeroOffset::Numeric, "2024-01-02T09:05:00+00:00" },
        // Crossing midnight backwards into the previous year.
        { utc(2024, 1, 1, 0, 30, 0), minutes(-60), Fraction::None, ZeroOffset::Z, "2023-12-31T23:30:00-01:00" },
    };
    for (auto const& c : cases)
        EXPECT_EQ(format_rfc3339(c.at, c.offset, c.fraction, c.zero), c.expected);
}

TEST(Time, Rfc3339Reading)
{
    struct Case {
        char const* text;
        std::optional<Instant> expected;
    };
    // The reader accepts lower-case t and z, a space for T, and offsets with a colon. It keeps
    // nine fraction digits and drops the rest. It rejects a missing offset or seconds, an empty
    // fraction, an offset without a colon, hour 24, month 13, 29 February outside a leap year, and
    // any surrounding space. For example, 04:00-05:15 is 09:15 UTC.
    Case const cases[] = {
        { "2026-03-01T09:15:02.417Z", utc(2026, 3, 1, 9, 15, 2, 417'000'000) },
        { "2026-03-01t09:15:02z", utc(2026, 3, 1, 9, 15, 2) },
        { "2026-03-01 10:15:02+01:00", utc(2026, 3, 1, 9, 15, 2) },
        { "2026-03-01T04:00:00-05:15", utc(2026, 3, 1, 9, 15, 0) },
        { "2026-03-01T09:15:02.123456789123Z", utc(2026, 3, 1, 9, 15, 2, 123'456'789) },
        { "2024-02-29T00:00:00Z", utc(2024, 2, 29, 0, 0, 0) },
        { "2023-02-29T00:00:00Z", std::nullopt },
        { "2026-03-01T09:15:02", std::nullopt },
        { "2026-03-01T09:15Z", std::nullopt },
        { "2026-03-01T09:15:02.Z", std::nullopt },
        { "2026-03-01T09:15:02+0100", std::nullopt },
        { "2026-03-01T24:00:00Z", std::nullopt },
        { "2026-13-01T00:00:00Z", std::nullopt },
        { "2026-03-01T09:15:02Z ", std::nullopt },
        { " 2026-03-01T09:15:02Z", std::nullopt },
        { "", std::nullopt },
        { "yesterday", std::nullopt },
    };
    for (auto const& c : cases)
        EXPECT_EQ(parse_rfc3339(c.text), c.expected) << c.text;
}

// The 5 ms fraction is kept through each offset and through the database stamp, so what is written
// reads back as the same instant.
TEST(Time, WrittenTextsReadBack)
{
    auto const at = utc(2026, 10, 25, 0, 59, 59, 5'000'000);
    for (auto offset : { minutes(0), minutes(120), minutes(-480) }) {
        auto const text = format_rfc3339(at, offset, Fraction::AsNeeded, ZeroOffset::Numeric);
        EXPECT_EQ(parse_rfc3339(text), at) << text;
    }
    EXPECT_EQ(parse_rfc3339(format_db_stamp(at)), at);
}

TEST(Time, LocalTextFollowsDaylightSaving)
{
    // Berlin is one hour ahead in winter and two in summer. At 01:00 UTC on 25 October 2026 the
    // offset drops back, so the local clock shows 02:00 a second time.
    auto const* berlin = date::locate_zone("Europe/Berlin");
    EXPECT_EQ(format_rfc3339_local(utc(2026, 1, 15, 12, 0, 0), *berlin, Fraction::None), "2026-01-15T13:00:00+01:00");
    EXPECT_EQ(format_rfc3339_local(utc(2026, 7, 15, 12, 0, 0), *berlin, Fraction::None), "2026-07-15T14:00:00+02:00");
    // The last second before the switch back in October, then the first after it.
    EXPECT_EQ(format_rfc3339_local(utc(2026, 10, 25, 0, 59, 59), *berlin, Fraction::None), "2026-10-25T02:59:59+02:00");
    EXPECT_EQ(format_rfc3339_local(utc(2026, 10, 25, 1, 0, 0), *berlin, Fraction::None), "2026-10-25T02:00:00+01:00");
}

TEST(Time, LocalMonthRunsFromLocalMidnightToLocalMidnight)
{
    struct Case {
        char const* zone;
        Instant at;
        Instant start;
        Instant end;
    };
    // Each month's end is the next month's local midnight. In the first case, 31 March 22:00 UTC
    // is 1 April 00:00 Berlin summer time. Etc/GMT-2 is two hours east, so 21:59:59.999999999 UTC
    // is still 30 November there.
    std::vector<Case> const cases {
        // Winter time at the start of March, summer time at its end.
        { "Europe/Berlin", utc(2026, 3, 15, 12, 0, 0), utc(2026, 2, 28, 23, 0, 0), utc(2026, 3, 31, 22, 0, 0) },
        // 23:30 UTC on the last day is the next month two hours east.
        { "Etc/GMT-2", utc(2026, 11, 30, 23, 30, 0), utc(2026, 11, 30, 22, 0, 0), utc(2026, 12, 31, 22, 0, 0) },
        { "Etc/GMT-2", utc(2026, 11, 30, 21, 59, 59, 999'999'999), utc(2026, 10, 31, 22, 0, 0), utc(2026, 11, 30, 22, 0, 0) },
        // West of UTC the 1st begins hours after UTC's.
        { "America/New_York", utc(2026, 12, 1, 3, 0, 0), utc(2026, 11, 1, 4, 0, 0), utc(2026, 12, 1, 5, 0, 0) },
        { "UTC", utc(2026, 12, 31, 23, 59, 59), utc(2026, 12, 1, 0, 0, 0), utc(2027, 1, 1, 0, 0, 0) },
        // Asunción's clocks jumped from 00:00 to 01:00 on 1 October 2017: the month began at the jump.
        { "America/Asuncion", utc(2017, 10, 10, 12, 0, 0), utc(2017, 10, 1, 4, 0, 0), utc(2017, 11, 1, 3, 0, 0) },
    };
    for (auto const& c : cases) {
        auto const month = local_month_of(c.at, *date::locate_zone(c.zone));
        // Comparing as stamps makes a failure print readable text. It only compares to the
        // millisecond.
        EXPECT_EQ(format_db_stamp(month.start), format_db_stamp(c.start)) << c.zone << " " << format_db_stamp(c.at);
        EXPECT_EQ(format_db_stamp(month.end), format_db_stamp(c.end)) << c.zone << " " << format_db_stamp(c.at);
    }
}

TEST(Time, ZoneChoice)
{
    // The result holds a zone pointer and a warning flag. A name that resolves is used as given,
    // and a leading colon is dropped first.
    auto named = choose_time_zone("Asia/Tokyo");
    ASSERT_FALSE(named.is_error());
    EXPECT_EQ(named->zone->name(), "Asia/Tokyo");
    EXPECT_FALSE(named->warning);

    auto colon = choose_time_zone(":Europe/Lisbon");
    ASSERT_FALSE(colon.is_error());
    EXPECT_EQ(colon->zone->name(), "Europe/Lisbon");

    // A name that does not resolve falls back to the system's zone, which is not a warning.
    auto unknown = choose_time_zone("Mars/Olympus_Mons");
    ASSERT_FALSE(unknown.is_error());
    EXPECT_NE(unknown->zone, nullptr);
    EXPECT_NE(unknown->zone->name(), "Mars/Olympus_Mons");
    // So does a POSIX rule, which the C library would follow: every local time here uses one zone.
    for (auto const* rule : { "XST-3", "EST5EDT4,M3.2.0,M11.1.0" }) {
        auto posix = choose_time_zone(rule);
        ASSERT_FALSE(posix.is_error());
        // Both POSIX rules fall back to date::current_zone(), the same zone pointer the unset case
        // gets.
        EXPECT_EQ(posix->zone, date::current_zone()) << rule;
    }

    auto unset = choose_time_zone(std::nullopt);
    ASSERT_FALSE(unset.is_error());
    EXPECT_NE(unset->zone, nullptr);
}

// The system's zone is kept between calls only while the link names the same target: pointing
// it elsewhere (as the system's tools do to change the zone) is seen at the next call.
TEST(Time, LinkedZoneFollowsTheLink)
{
    testing::TempDir temp;
    auto const link = temp / "localtime";
    int resolved = 0;
    // The resolver counts its calls. It reads the zone name from the link's target after
    // "zoneinfo/", which is nine characters.
    LinkedZone linked(link, [&] {
        ++resolved;
        auto const target = std::filesystem::read_symlink(link).string();
        return date::locate_zone(target.substr(target.find("zoneinfo/") + 9));
    });
    struct Step {
        std::string target;
        std::string zone;
        int resolved;
    };
    // The count rises only when the target differs from the last one seen. Going back to Tokyo
    // resolves again, taking the count to 3, because only the latest target is compared.
    std::vector<Step> const steps {
        { "/usr/share/zoneinfo/Asia/Tokyo", "Asia/Tokyo", 1 },
        { "/usr/share/zoneinfo/Asia/Tokyo", "Asia/Tokyo", 1 },
        { "/usr/share/zoneinfo/Europe/Lisbon", "Europe/Lisbon", 2 },
        { "/usr/share/zoneinfo/Europe/Lisbon", "Europe/Lisbon", 2 },
        { "/usr/share/zoneinfo/Asia/Tokyo", "Asia/Tokyo", 3 },
    };
    for (auto const& step : steps) {
        std::filesystem::remove(link);
        std::filesystem::create_symlink(step.target, link);
        EXPECT_EQ(linked.zone()->name(), step.zone) << step.target;
        EXPECT_EQ(resolved, step.resolved) << step.target;
    }

    // A plain file is no link to compare: every call resolves afresh.
    std::filesystem::remove(link);
    // The link is now a plain file holding "TZif" bytes. Each of the two calls below resolves,
    // taking the count from 3 to 5.
    std::ofstream(link) << "TZif";
    LinkedZone unlinked(link, [&] {
        ++resolved;
        return date::locate_zone("UTC");
    });
    EXPECT_EQ(unlinked.zone()->name(), "UTC");
    EXPECT_EQ(unlinked.zone()->name(), "UTC");
    EXPECT_EQ(resolved, 5);
}

TEST(Time, FixedClockMovesOnlyWhenTold)
{
    // now() returns the given instant until advance moves it, here by 90 minutes to 01:30.
    FixedClock clock(utc(2026, 1, 1, 0, 0, 0));
    EXPECT_EQ(clock.now(), utc(2026, 1, 1, 0, 0, 0));
    clock.advance(minutes(90));
    EXPECT_EQ(clock.now(), utc(2026, 1, 1, 1, 30, 0));
}

}
}
