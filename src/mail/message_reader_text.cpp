#include "mail/message_reader_text.h"

#include <optional>
#include <vector>

#include "core/text.h"

namespace welkinor {

namespace {

// Lines split at LF; a CR right before the LF belongs to the break, and a final line break does
// not make an empty last line.
std::vector<std::string_view> split_lines(std::string_view body)
{
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    while (start < body.size()) {
        auto end = body.find('\n', start);
        if (end == std::string_view::npos) {
            lines.push_back(body.substr(start));
            break;
        }
        auto line = body.substr(start, end - start);
        if (line.ends_with('\r'))
            line.remove_suffix(1);
        lines.push_back(line);
        start = end + 1;
    }
    return lines;
}

std::string join_lines(std::vector<std::string_view> const& lines)
{
    std::string joined;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i > 0)
            joined += '\n';
        joined.append(lines[i]);
    }
    return joined;
}

bool is_reply_header(std::string_view trimmed, std::optional<std::string_view> next)
{
    if (trimmed.starts_with("On ")) {
        if (trimmed.ends_with("wrote:"))
            return true;
        if (next && next->ends_with("wrote:"))
            return true;
    }
    auto const foreign = [&](std::string_view opening, std::string_view verb) {
        return trimmed.starts_with(opening) && trimmed.find(verb) != std::string_view::npos && trimmed.ends_with(':');
    };
    return foreign("Op ", " schreef") || foreign("Am ", " schrieb") || foreign("Le ", "a écrit");
}

// Whether this line ends the readable text. `trimmed` is the line without white space at either
// end, `without_trailing` without it at the end only; `next` is the following line, trimmed.
bool is_end_marker(std::string_view without_trailing, std::string_view trimmed, std::optional<std::string_view> next)
{
    if (is_reply_header(trimmed, next))
        return true;
    if (trimmed.starts_with("-----Original Message-----"))
        return true;
    if (trimmed.starts_with(std::string_view("________________________________", 32)))
        return true;
    if (trimmed.starts_with("From:") && next && (next->starts_with("Sent:") || next->starts_with("Date:")))
        return true;
    // "-- " is the usual separator; trailing white space is already gone, leading is not.
    if (without_trailing == "--")
        return true;
    if (trimmed == "Sent from my iPhone" || trimmed == "Sent from my Android")
        return true;
    return trimmed.starts_with("Get Outlook for ");
}

}

std::string readable_text(std::string_view body)
{
    auto const lines = split_lines(body);
    std::vector<std::string_view> kept;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        auto const without_trailing = text::trim_end(lines[i]);
        auto const trimmed = text::trim(lines[i]);
        std::optional<std::string_view> next;
        if (i + 1 < lines.size())
            next = text::trim(lines[i + 1]);
        if (is_end_marker(without_trailing, trimmed, next))
            break;
        if (trimmed.starts_with('>'))
            continue;
        kept.push_back(without_trailing);
    }
    auto const joined = join_lines(kept);

    std::vector<std::string_view> collapsed;
    bool previous_blank = false;
    for (auto const line : split_lines(text::trim(joined))) {
        bool const blank = text::trim(line).empty();
        if (!(blank && previous_blank))
            collapsed.push_back(line);
        previous_blank = blank;
    }
    auto const result = join_lines(collapsed);
    return std::string(text::cut(text::trim_end(result), readable_text_limit));
}

}
