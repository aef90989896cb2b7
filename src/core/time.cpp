/*
 * Formats instants as RFC 3339 text and as database stamps, reads RFC 3339 strictly back into
 * instants, finds the local month around an instant, and picks the time zone to use. The
 * formatters split an instant into whole seconds and nanoseconds, write the date and time from the
 * seconds, then add a fraction and an offset. The parser walks a Cursor over the text and rejects
 * anything outside one exact shape. The system zone is cached by LinkedZone under the text of the
 * /etc/localtime link, so a link that changes is resolved afresh.
 */
#include "core/time.h"

#include <array>
#include <cstdlib>
#include <exception>

#include <unistd.h>

#include <fmt/format.h>

namespace welkinor::time {

namespace {

using namespace std::chrono;

// Writes YYYY-MM-DDTHH:MM:SS with no fraction or offset; flooring to days keeps times before 1970
// on the right day. For example, 90061 seconds gives 1970-01-02T01:01:01.
std::string format_date_time(sys_seconds seconds)
{
    auto const day = floor<days>(seconds);
    year_month_day const ymd { day };
    hh_mm_ss const hms { seconds - day };
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
        static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), hms.hours().count(),
        hms.minutes().count(), static_cast<long>(hms.seconds().count()));
}

// Splits an instant into whole seconds and the non-negative nanoseconds after them.
std::pair<sys_seconds, long long> split(Instant at)
{
    // Flooring rather than casting keeps the nanoseconds non-negative before 1970: an instant half
    // a second before the epoch gives -1 s and 500000000 ns.
    auto const seconds = floor<std::chrono::seconds>(at);
    return { seconds, duration_cast<nanoseconds>(at - seconds).count() };
}

// Uses the fewest of three, six or nine digits that lose nothing: 250000000 ns gives .250, 1500000
// ns gives .001500, and zero writes no fraction at all.
std::string format_fraction(long long nanos)
{
    if (nanos == 0)
        return {};
    if (nanos % 1'000'000 == 0)
        return fmt::format(".{:03}", nanos / 1'000'000);
    if (nanos % 1'000 == 0)
        return fmt::format(".{:06}", nanos / 1'000);
    return fmt::format(".{:09}", nanos);
}

// For example, -330 minutes gives -05:30. Zero gives Z only when ZeroOffset::Z is asked for, and
// +00:00 otherwise.
std::string format_offset(minutes offset, ZeroOffset zero)
{
    if (offset == minutes::zero() && zero == ZeroOffset::Z)
        return "Z";
    auto const total = offset.count();
    auto const magnitude = total < 0 ? -total : total;
    return fmt::format("{}{:02}:{:02}", total < 0 ? '-' : '+', magnitude / 60, magnitude % 60);
}

// A small cursor over the text for the strict reader below.
struct Cursor {
    std::string_view text;
    std::size_t at { 0 };

    bool done() const { return at >= text.size(); }
    char peek() const { return done() ? '\0' : text[at]; }
    // Reads exactly `count` decimal digits into `out`. On failure `at` may already have moved, but
    // every caller gives up then.
    bool digits(std::size_t count, int& out)
    {
        out = 0;
        for (std::size_t i = 0; i < count; ++i) {
            if (done() || text[at] < '0' || text[at] > '9')
                return false;
            out = out * 10 + (text[at++] - '0');
        }
        return true;
    }
    bool literal(char c)
    {
        if (peek() != c)
            return false;
        ++at;
        return true;
    }
};

}

std::string format_db_stamp(Instant at)
{
    auto const [seconds, nanos] = split(at);
    // Always UTC with exactly three fraction digits, the nanoseconds truncated: 999999999 ns gives
    // .999.
    return fmt::format("{}.{:03}Z", format_date_time(seconds), nanos / 1'000'000);
}

std::string format_rfc3339(Instant at, minutes offset, Fraction fraction, ZeroOffset zero)
{
    auto const [seconds, nanos] = split(at);
    // The date and time written are the wall clock at `offset` (the instant plus the offset), and
    // the suffix names that offset. Nanoseconds are written only with Fraction::AsNeeded.
    auto text = format_date_time(seconds + offset);
    if (fraction == Fraction::AsNeeded)
        text += format_fraction(nanos);
    return text + format_offset(offset, zero);
}

std::string format_rfc3339_local(Instant at, date::time_zone const& zone, Fraction fraction)
{
    auto const info = zone.get_info(floor<seconds>(at));
    // The zone's offset at that second is truncated to whole minutes and always written
    // numerically, never as Z.
    return format_rfc3339(at, duration_cast<minutes>(info.offset), fraction, ZeroOffset::Numeric);
}

InstantRange local_month_of(Instant at, date::time_zone const& zone)
{
    auto const local_day = date::floor<days>(zone.to_local(floor<seconds>(at)));
    year_month_day const ymd { sys_days(local_day.time_since_epoch()) };
    auto const first = ymd.year() / ymd.month() / day(1);
    auto const next = first + months(1);
    // Local midnight of the month's first day and of the next month's first day, each turned back
    // into an instant; an ambiguous midnight takes its earlier instant.
    auto const midnight = [&](year_month_day date) {
        return zone.to_sys(date::local_days(sys_days(date).time_since_epoch()), date::choose::earliest);
    };
    return { midnight(first), midnight(next) };
}

std::optional<Instant> parse_rfc3339(std::string_view text)
{
    Cursor c { text };
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
    if (!c.digits(4, y) || !c.literal('-') || !c.digits(2, mo) || !c.literal('-') || !c.digits(2, d))
        return std::nullopt;
    // The date and the time may be separated by T, t or a space.
    if (!(c.literal('T') || c.literal('t') || c.literal(' ')))
        return std::nullopt;
    if (!c.digits(2, h) || !c.literal(':') || !c.digits(2, mi) || !c.literal(':') || !c.digits(2, s))
        return std::nullopt;

    long long nanos = 0;
    if (c.literal('.')) {
        std::size_t count = 0;
        // Digits past the ninth are read but dropped, which truncates. Fewer than nine are scaled
        // up, so .5 gives 500000000 ns.
        while (!c.done() && c.peek() >= '0' && c.peek() <= '9') {
            if (count < 9)
                nanos = nanos * 10 + (c.peek() - '0');
            ++count;
            ++c.at;
        }
        if (count == 0)
            return std::nullopt;
        for (auto i = count; i < 9; ++i)
            nanos *= 10;
    }

    minutes offset { 0 };
    // An offset is required: Z, z, or ±HH:MM with hours up to 23 and minutes up to 59.
    if (c.literal('Z') || c.literal('z')) {
    } else if (c.peek() == '+' || c.peek() == '-') {
        bool const west = c.peek() == '-';
        ++c.at;
        int oh = 0, om = 0;
        if (!c.digits(2, oh) || !c.literal(':') || !c.digits(2, om) || oh > 23 || om > 59)
            return std::nullopt;
        offset = minutes(oh * 60 + om) * (west ? -1 : 1);
    } else {
        return std::nullopt;
    }
    // Any trailing text rejects the whole input.
    if (!c.done())
        return std::nullopt;

    // ok() rejects impossible dates such as 2023-02-29 or month 13.
    year_month_day const ymd { year(y), month(static_cast<unsigned>(mo)), day(static_cast<unsigned>(d)) };
    // A leap second (60) is accepted by RFC 3339; it is folded into the next second.
    if (!ymd.ok() || h > 23 || mi > 59 || s > 60)
        return std::nullopt;
    auto const local = sys_days(ymd) + hours(h) + minutes(mi) + seconds(s);
    // Subtracting the offset turns local time into UTC: 2024-01-01T05:30:00+05:30 gives midnight
    // UTC.
    return time_point_cast<Instant::duration>(local - offset + nanoseconds(nanos));
}

LinkedZone::LinkedZone(std::filesystem::path link, Resolve resolve)
    : m_link(std::move(link))
    , m_resolve(std::move(resolve))
{
}

date::time_zone const* LinkedZone::zone()
{
    // The link's text with one readlink; a zone name is far shorter than the buffer, and a text
    // that fills it is not trusted as whole and resolved afresh.
    std::array<char, 512> buffer {};
    // A failed readlink (not a link, or missing) or a full buffer skips the cache, so each such
    // call resolves again without taking the lock.
    auto const length = ::readlink(m_link.c_str(), buffer.data(), buffer.size());
    if (length <= 0 || static_cast<std::size_t>(length) >= buffer.size())
        return m_resolve();
    std::string_view const target(buffer.data(), static_cast<std::size_t>(length));
    std::scoped_lock lock(m_mutex);
    if (m_zone && target == m_target)
        return m_zone;
    // Kept under the link text read before resolving: when the link moves in between, the next
    // call reads a text other than the one kept and resolves again.
    m_zone = nullptr;
    // Resolving runs under the lock, so concurrent callers wait for one resolution. If it throws,
    // m_zone stays null and the next call resolves again.
    auto const* zone = m_resolve();
    m_target = target;
    m_zone = zone;
    return zone;
}

Result<ZoneChoice> choose_time_zone(std::optional<std::string_view> tz_variable)
{
    // Built once on first use and shared by every later call.
    static LinkedZone system_zone("/etc/localtime", [] { return date::current_zone(); });
    if (tz_variable) {
        // A leading colon is stripped, so ":Europe/Paris" locates Europe/Paris. An empty name or a
        // lone colon falls through to the system zone.
        auto name = *tz_variable;
        if (!name.empty() && name.front() == ':')
            name.remove_prefix(1);
        if (!name.empty()) {
            try {
                return ZoneChoice { date::locate_zone(name), std::nullopt };
            } catch (std::exception const&) {
                // Not an IANA name (a POSIX rule such as "XST-3"): use the system's zone.
            }
        }
    }
    try {
        return ZoneChoice { system_zone.zone(), std::nullopt };
    } catch (std::exception const& e) {
        // When the system zone cannot be found, UTC is used and the second member carries a note
        // saying so. If UTC's data is missing too, an Error is returned.
        try {
            return ZoneChoice { date::locate_zone("UTC"),
                fmt::format("the local time zone could not be determined ({}); using UTC", e.what()) };
        } catch (std::exception const&) {
            return Error { "no time zone data is installed" };
        }
    }
}

Result<ZoneChoice> choose_time_zone_from_environment()
{
    // An unset TZ and an empty one both end at the system zone.
    char const* tz = std::getenv("TZ");
    return choose_time_zone(tz ? std::optional<std::string_view>(tz) : std::nullopt);
}

}
