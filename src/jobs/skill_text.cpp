/*
 * Splits a SKILL.md text into front matter and body. It reads name and description from the front
 * matter line by line, then trims the body down to the instructions. A line with an unknown key, a
 * line without a colon or a missing field is an error.
 */
#include "jobs/skill_text.h"

#include <optional>

#include "core/text.h"

namespace welkinor {
namespace {

constexpr std::string_view fence = "---";
// The front matter ends at the first line that starts with the dashes.
constexpr std::string_view closing_fence = "\n---";

// Removes every leading and every trailing double quote, not a matched pair, so a value made only
// of quotes becomes empty.
std::string_view strip_quotes(std::string_view value)
{
    while (!value.empty() && value.front() == '"')
        value.remove_prefix(1);
    while (!value.empty() && value.back() == '"')
        value.remove_suffix(1);
    return value;
}

}

Result<SkillText> read_skill_text(std::string_view text)
{
    // Nothing may come before the opening dashes: not an empty line, not a byte-order mark.
    if (!text.starts_with(fence))
        return Error { "SKILL.md must start with '---' front matter" };
    auto const after_opening = text.substr(fence.size());
    // The search starts after the opening dashes, and a line such as "----" also closes the front
    // matter, its extra dashes then starting the body.
    auto const closing = after_opening.find(closing_fence);
    if (closing == std::string_view::npos)
        return Error { "SKILL.md front matter is not closed with '---'" };
    auto front_matter = after_opening.substr(0, closing);
    auto const body = after_opening.substr(closing + closing_fence.size());

    std::optional<std::string> name;
    std::optional<std::string> description;
    while (!front_matter.empty()) {
        auto const line_end = front_matter.find('\n');
        auto const line = text::trim(front_matter.substr(0, line_end));
        front_matter = line_end == std::string_view::npos ? std::string_view() : front_matter.substr(line_end + 1);
        if (line.empty())
            continue;
        // Only the first colon splits, so "description: Mail: daily" gives "Mail: daily". A key
        // given twice keeps its last value.
        auto const colon = line.find(':');
        if (colon == std::string_view::npos)
            return Error::format("front matter line without ':': {}", line);
        auto const key = text::trim(line.substr(0, colon));
        auto const value = std::string(strip_quotes(text::trim(line.substr(colon + 1))));
        if (key == "name")
            name = value;
        else if (key == "description")
            description = value;
        else
            return Error::format("unknown front matter key '{}'", key);
    }
    if (!name)
        return Error { "SKILL.md needs a name" };
    if (!description)
        return Error { "SKILL.md needs a description" };

    // Extra dashes on the closing line and the blank lines after it are not instructions.
    auto const body_start = body.find_first_not_of("-\r\n");
    // A body of only dashes and line ends gives empty instructions, which is accepted.
    auto const instructions = body_start == std::string_view::npos ? std::string_view() : body.substr(body_start);
    return SkillText { std::move(*name), std::move(*description), std::string(text::trim(instructions)) };
}

}
