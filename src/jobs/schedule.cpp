/*
 * Decodes, validates and re-encodes the three kinds of job schedule. A JSON object is read by
 * first taking its "type" tag through a copy of the record, then refusing any member outside that
 * kind's field list, then reading the kind's fields; only the shape is checked there.
 * validate_schedule then checks ranges and reads each time with parse_hhmm, and schedule_to_json
 * writes the same member names back in a fixed order.
 */
#include "jobs/schedule.h"

#include <algorithm>
#include <optional>
#include <span>

#include "core/json.h"
#include "core/text.h"
#include "jobs/field_names.h"

namespace welkinor {
namespace {

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// One or two ASCII digits at the front of `rest`, consumed.
std::optional<int> take_one_or_two_digits(std::string_view& rest)
{
    // At most two digits are taken, so "123" gives 12 and leaves "3"; the value is always 0 to 99,
    // and `rest` is left untouched when no digit leads.
    std::size_t count = 0;
    while (count < rest.size() && count < 2 && is_ascii_digit(rest[count]))
        ++count;
    if (count == 0)
        return std::nullopt;
    int value = 0;
    for (std::size_t i = 0; i < count; ++i)
        value = value * 10 + (rest[i] - '0');
    rest.remove_prefix(count);
    return value;
}

Result<Schedule> read_schedule_record(json::Record record)
{
    // A value that is not an object is refused before any member is read, in the same message
    // style the reader uses.
    if (!record.value().is_object())
        return record.fault(fmt::format("invalid type: {}, expected internally tagged enum Schedule",
            json::describe(record.value())));
    std::string_view const types[] { schedule_type_every_hours, schedule_type_daily, schedule_type_weekdays };
    std::string type;
    {
        // The tag is read through its own copy, so only "type" is registered there and the kind's
        // fields are registered on `record` below.
        json::Record tag = record;
        tag.word("type", types, type);
        TRY(tag.read("internally tagged enum Schedule"));
    }

    // The reader ignores members it was not told about; a schedule refuses them, so that a daily
    // schedule carrying an `n` is not taken for a valid one.
    auto const refuse_others = [&](std::span<std::string_view const> fields) -> Result<void> {
        // The first member whose key is not listed is refused; {"type":"daily","at":"08:00","n":2}
        // fails on `n`.
        for (auto const& [key, member] : record.value().items()) {
            if (std::find(fields.begin(), fields.end(), key) != fields.end())
                continue;
            return record.fault(fmt::format("unknown field `{}`, expected {}", text::excerpt(key), one_of(fields)));
        }
        return ok();
    };

    if (type == schedule_type_every_hours) {
        std::string_view const fields[] { "type", "n", "from", "to" };
        TRY(refuse_others(fields));
        EveryHours every;
        record.field("n", every.n).field("from", every.from).field("to", every.to);
        TRY(record.read("struct EveryHours"));
        return Schedule { std::move(every) };
    }
    // Daily and Weekdays share one field list and one read; they differ only in the struct name an
    // error carries and the alternative built.
    std::string_view const fields[] { "type", "at" };
    TRY(refuse_others(fields));
    std::string at;
    record.field("at", at);
    TRY(record.read(type == schedule_type_daily ? "struct Daily" : "struct Weekdays"));
    if (type == schedule_type_daily)
        return Schedule { Daily { std::move(at) } };
    return Schedule { Weekdays { std::move(at) } };
}

}

// Text that is not JSON fails in parse_record, before any schedule rule applies.
Result<Schedule> parse_schedule_json(std::string_view text)
{
    auto const document = TRY(json::parse_record(text));
    return read_schedule_record(document.record());
}

Result<Schedule> read_schedule_value(json::Json const& value)
{
    // For a value that has already been parsed; it goes through the same record rules as the text
    // path.
    return read_schedule_record(json::Record(value));
}

Result<std::chrono::minutes> parse_hhmm(std::string_view text)
{
    auto const refused = [&] { return Error::format("'{}' is not a time like 08:30", text::excerpt(text)); };
    auto rest = text::trim(text);
    auto const hour = take_one_or_two_digits(rest);
    // "8:30" and " 08:30 " both read, as does "8:5" (8 h 5 min, 485 minutes); "24:00", "8.30" and
    // "8:30:00" are refused.
    if (!hour || *hour > 23 || rest.empty() || rest.front() != ':')
        return refused();
    rest.remove_prefix(1);
    auto const minute = take_one_or_two_digits(rest);
    if (!minute || *minute > 59 || !rest.empty())
        return refused();
    // Minutes since midnight, from 0 for 00:00 to 1439 for 23:59.
    return std::chrono::hours(*hour) + std::chrono::minutes(*minute);
}

Result<void> validate_schedule(Schedule const& schedule)
{
    return std::visit(ScheduleVisitor {
                          [](EveryHours const& every) -> Result<void> {
                              // The count comes first, so a bad count is reported even when a
                              // time does not read either.
                              if (every.n < 1 || every.n > 24)
                                  return Error { "every N hours: N must be between 1 and 24" };
                              auto const from = TRY(parse_hhmm(every.from));
                              // Both times must read before they are compared; the check below
                              // refuses 22:00 to 06:00 and also an empty window such as 09:00 to
                              // 09:00.
                              auto const to = TRY(parse_hhmm(every.to));
                              // A window never spans midnight.
                              if (from >= to)
                                  return Error { "the start time must be before the end time" };
                              return ok();
                          },
                          [](Daily const& daily) -> Result<void> {
                              // Daily and weekday times are only checked to read; any time from
                              // 00:00 to 23:59 is accepted.
                              TRY(parse_hhmm(daily.at));
                              return ok();
                          },
                          [](Weekdays const& weekdays) -> Result<void> {
                              TRY(parse_hhmm(weekdays.at));
                              return ok();
                          },
                      },
        schedule);
}

std::string schedule_to_json(Schedule const& schedule)
{
    // An ordered object keeps the members in insertion order, "type" first, under the same names
    // read_schedule_record accepts for each kind.
    json::OrderedJson out = json::OrderedJson::object();
    std::visit(ScheduleVisitor {
                   [&](EveryHours const& every) {
                       out["type"] = schedule_type_every_hours;
                       out["n"] = every.n;
                       out["from"] = every.from;
                       out["to"] = every.to;
                   },
                   [&](Daily const& daily) {
                       out["type"] = schedule_type_daily;
                       out["at"] = daily.at;
                   },
                   [&](Weekdays const& weekdays) {
                       out["type"] = schedule_type_weekdays;
                       out["at"] = weekdays.at;
                   },
               },
        schedule);
    return json::dump(out);
}

}
