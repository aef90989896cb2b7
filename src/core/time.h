#pragma once

// Times in one place: the database's UTC stamps, RFC 3339 text with a numeric offset, the
// injectable clock, and the choice of the local time zone.

#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <date/tz.h>

#include "core/result.h"

namespace welkinor::time {

using Instant = std::chrono::system_clock::time_point;

// Where "now" comes from. Code that depends on the present takes a Clock so tests can pin it.
class Clock {
public:
    virtual ~Clock() = default;
    virtual Instant now() const = 0;
};

class SystemClock final : public Clock {
public:
    Instant now() const override { return std::chrono::system_clock::now(); }
};

// A clock that stands still until a test moves it.
class FixedClock final : public Clock {
public:
    explicit FixedClock(Instant at)
        : m_now(at)
    {
    }
    Instant now() const override { return m_now; }
    void set(Instant at) { m_now = at; }
    void advance(std::chrono::nanoseconds by) { m_now += std::chrono::duration_cast<Instant::duration>(by); }

private:
    Instant m_now;
};

// The stamp the database writes with strftime('%Y-%m-%dT%H:%M:%fZ','now'):
// UTC, milliseconds always three digits, "Z". Sub-millisecond parts are cut, not rounded.
std::string format_db_stamp(Instant at);

enum class Fraction {
    None,     // whole seconds
    AsNeeded, // groups of three digits (milliseconds, micro, nano), only as many as needed
};
enum class ZeroOffset {
    Z,       // a zero offset is written "Z"
    Numeric, // a zero offset is written "+00:00"
};

// RFC 3339 with the given offset from UTC (east positive, whole minutes).
std::string format_rfc3339(Instant at, std::chrono::minutes offset, Fraction fraction, ZeroOffset zero);
// RFC 3339 in the given zone's local time with its numeric offset at that instant.
std::string format_rfc3339_local(Instant at, date::time_zone const& zone, Fraction fraction);

// [start, end): the instants of one stretch of time.
struct InstantRange {
    Instant start;
    Instant end;
};

// The local calendar month that holds `at` in `zone`: from its first local midnight to the next
// month's. A midnight the clocks skip starts the month at the jump; one they repeat, at its first
// occurrence.
InstantRange local_month_of(Instant at, date::time_zone const& zone);

// Reads an RFC 3339 date-time with an offset ("Z"/"z" or ±hh:mm; "T", "t" or a space between
// date and time; any number of fraction digits). Anything else gives none.
std::optional<Instant> parse_rfc3339(std::string_view text);

// The zone in which local wall-clock times are meant: the IANA name in TZ (a leading colon
// stripped) when it resolves, else the system's zone, else UTC. A TZ that names no zone (a POSIX
// rule such as "XST-3") is followed nowhere: schedules, the spending month and every other local
// time use the zone chosen here, never the C library's or SQLite's 'localtime'. When UTC was the
// last resort, `warning` says why; the caller writes it to the log once. Fails only without any
// zone data.
struct ZoneChoice {
    date::time_zone const* zone { nullptr };
    std::optional<std::string> warning;
};
Result<ZoneChoice> choose_time_zone(std::optional<std::string_view> tz_variable);
// The same, reading TZ from the environment.
Result<ZoneChoice> choose_time_zone_from_environment();

// The system's zone, found by `resolve` (the date library's, which resolves /etc/localtime's
// whole path, a readlink per path component) only when the link names another target than at the
// last call: the system's tools change the zone by pointing that link elsewhere, and the overview
// of the jobs asks for it on every call. Without a link to read (a plain file, none at all) every call
// resolves afresh. Safe from any thread; `resolve` may throw, and then nothing is kept.
class LinkedZone {
public:
    using Resolve = std::function<date::time_zone const*()>;
    LinkedZone(std::filesystem::path link, Resolve resolve);
    date::time_zone const* zone();

private:
    std::filesystem::path m_link;
    Resolve m_resolve;
    std::mutex m_mutex;
    std::string m_target;
    date::time_zone const* m_zone { nullptr };
};

}
