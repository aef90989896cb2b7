#pragma once

// When a job runs: a schedule of local wall-clock times. The times are kept in the very text
// that was saved (" 8:30" stays " 8:30") and read as times only where a time is needed.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "core/json.h"
#include "core/result.h"

namespace welkinor {

// Every `n` hours from `from`, while a slot is not later than `to`.
struct EveryHours {
    std::uint32_t n { 0 };
    std::string from;
    std::string to;
    bool operator==(EveryHours const&) const = default;
};

// Once a day at `at`.
struct Daily {
    std::string at;
    bool operator==(Daily const&) const = default;
};

// At `at` on Monday to Friday.
struct Weekdays {
    std::string at;
    bool operator==(Weekdays const&) const = default;
};

using Schedule = std::variant<EveryHours, Daily, Weekdays>;

// One visitor per kind: std::visit(ScheduleVisitor { [](EveryHours const&) {...}, ... }, schedule).
template<typename... Visitors>
struct ScheduleVisitor : Visitors... {
    using Visitors::operator()...;
};
// Spelled out for clang before 17, which deduces no template arguments from an aggregate's braces.
template<typename... Visitors>
ScheduleVisitor(Visitors...) -> ScheduleVisitor<Visitors...>;

// The `type` tag of each kind in both text forms.
inline constexpr std::string_view schedule_type_every_hours = "every_hours";
inline constexpr std::string_view schedule_type_daily = "daily";
inline constexpr std::string_view schedule_type_weekdays = "weekdays";

// A 24-hour local time "H:MM" or "HH:MM" (surrounding white space ignored) as the time since
// midnight. Fails with "'{}' is not a time like 08:30", the text exactly as given.
Result<std::chrono::minutes> parse_hhmm(std::string_view text);

// The acceptance check for a schedule about to be stored or used as a default.
Result<void> validate_schedule(Schedule const& schedule);

// Compact JSON, `type` first, then the kind's fields in declaration order, times as stored:
// {"type":"every_hours","n":2,"from":"07:00","to":"20:00"}.
std::string schedule_to_json(Schedule const& schedule);

// The JSON form read back: exactly one object (white space around it allowed), keys in any order,
// `type` naming one of the three kinds exactly, every field of that kind present once and no other
// key. `n` is an integer that fits 32 unsigned bits; the times are any strings here. The error is
// the JSON reader's own description.
Result<Schedule> parse_schedule_json(std::string_view text);
// The same rules on a value already read (a command's argument).
Result<Schedule> read_schedule_value(json::Json const& value);

}
