#include "mail/message_reader_text.h"

#include <algorithm>
#include <optional>

#include "core/text.h"

namespace welkinor {

namespace {

// Walks the body line by line without copying it: lines split at LF, a CR right before the LF
// belongs to the break, and a final line break does not make an empty last line.
class Lines {
public:
    explicit Lines(std::string_view body)
        : m_rest(body)
    {
    }

    std::optional<std::string_view> next()
    {
        if (m_rest.empty())
            return std::nullopt;
        auto const end = m_rest.find('\n');
        auto line = m_rest.substr(0, end);
        m_rest.remove_prefix(end == std::string_view::npos ? m_rest.size() : end + 1);
        if (end != std::string_view::npos && line.ends_with('\r'))
            line.remove_suffix(1);
        return line;
    }

private:
    std::string_view m_rest;
};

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
    // One pass, written straight into the result: the kept lines (without trailing white space),
    // blank lines at either end dropped, a run of blank lines as one, the first line without its
    // leading white space. The result always ends in a line with text, so once it holds the
    // limit's worth of code points nothing later can change its first `readable_text_limit`.
    std::string out;
    out.reserve(std::min(body.size(), readable_text_limit * 4));
    std::size_t code_points = 0;
    bool blank_pending = false;
    Lines lines(body);
    auto line = lines.next();
    while (line && code_points < readable_text_limit) {
        auto const next = lines.next();
        auto const without_trailing = text::trim_end(*line);
        auto const trimmed = text::trim(*line);
        if (is_end_marker(without_trailing, trimmed, next ? std::optional(text::trim(*next)) : std::nullopt))
            break;
        line = next;
        if (trimmed.starts_with('>'))
            continue;
        if (trimmed.empty()) {
            blank_pending = !out.empty();
            continue;
        }
        auto const kept = out.empty() ? trimmed : without_trailing;
        std::string_view const separator = out.empty() ? "" : blank_pending ? "\n\n" : "\n";
        blank_pending = false;
        out.append(separator).append(kept);
        code_points += separator.size() + text::code_point_length(kept);
    }
    out.resize(text::cut(out, readable_text_limit).size());
    return out;
}

}
