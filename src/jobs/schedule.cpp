#include "jobs/schedule.h"

#include <optional>

#include "core/json.h"
#include "core/text.h"

namespace welkinor {
namespace {

template<typename... Visitors>
struct Overloaded : Visitors... {
    using Visitors::operator()...;
};

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// One or two ASCII digits at the front of `rest`, consumed.
std::optional<int> take_one_or_two_digits(std::string_view& rest)
{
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

}

Result<std::chrono::minutes> parse_hhmm(std::string_view text)
{
    auto const refused = [&] { return Error::format("'{}' is not a time like 08:30", text); };
    auto rest = text::trim(text);
    auto const hour = take_one_or_two_digits(rest);
    if (!hour || *hour > 23 || rest.empty() || rest.front() != ':')
        return refused();
    rest.remove_prefix(1);
    auto const minute = take_one_or_two_digits(rest);
    if (!minute || *minute > 59 || !rest.empty())
        return refused();
    return std::chrono::hours(*hour) + std::chrono::minutes(*minute);
}

Result<void> validate_schedule(Schedule const& schedule)
{
    return std::visit(Overloaded {
                          [](EveryHours const& every) -> Result<void> {
                              // The count comes first, so a bad count is reported even when a
                              // time does not read either.
                              if (every.n < 1 || every.n > 24)
                                  return Error { "every N hours: N must be between 1 and 24" };
                              auto const from = TRY(parse_hhmm(every.from));
                              auto const to = TRY(parse_hhmm(every.to));
                              // A window never spans midnight.
                              if (from >= to)
                                  return Error { "the start time must be before the end time" };
                              return ok();
                          },
                          [](Daily const& daily) -> Result<void> {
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
    json::OrderedJson out = json::OrderedJson::object();
    std::visit(Overloaded {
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
