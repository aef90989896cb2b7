#include "jobs/inbox_triage/untrusted_email.h"

#include <fmt/format.h>

#include "core/text.h"

namespace welkinor {

namespace {

// Case-insensitive match of an ASCII word at `at`, as the Unicode simple case folding reads it:
// "s" also matches the long s (U+017F). Returns the bytes matched, or none.
std::optional<std::size_t> match_word(std::string_view text, std::size_t at, std::string_view word)
{
    auto const start = at;
    for (char const letter : word) {
        if (at >= text.size())
            return std::nullopt;
        auto const decoded = text::decode(text, at);
        auto lower = decoded.code_point;
        if (lower >= U'A' && lower <= U'Z')
            lower += U'a' - U'A';
        bool const same = lower == static_cast<char32_t>(letter) || (letter == 's' && decoded.code_point == U'\u017F');
        if (!same)
            return std::nullopt;
        at += decoded.length;
    }
    return at - start;
}

std::size_t skip_white_space(std::string_view text, std::size_t at)
{
    while (at < text.size()) {
        auto const decoded = text::decode(text, at);
        if (!text::is_white_space(decoded.code_point))
            break;
        at += decoded.length;
    }
    return at;
}

}

std::string defuse_untrusted_tags(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    std::size_t at = 0;
    while (at < text.size()) {
        auto const open = text.find('<', at);
        if (open == std::string_view::npos)
            break;
        out.append(text.substr(at, open - at));
        // The group: spaces, an optional slash, spaces.
        auto position = skip_white_space(text, open + 1);
        if (position < text.size() && text[position] == '/')
            position = skip_white_space(text, position + 1);
        auto const group_end = position;
        auto matched = match_word(text, position, "untrusted");
        if (matched) {
            position += *matched;
            auto email = match_word(text, position, "email");
            if (!email && position < text.size()) {
                auto const between = text::decode(text, position);
                bool const separator = between.code_point == U'_' || between.code_point == U'-'
                    || text::is_white_space(between.code_point);
                if (separator) {
                    if (auto const after = match_word(text, position + between.length, "email"))
                        email = *after + between.length;
                }
            }
            if (email) {
                out += '<';
                out.append(text.substr(open + 1, group_end - open - 1));
                out += "quoted-email";
                at = position + *email;
                continue;
            }
        }
        out += '<';
        at = open + 1;
    }
    out.append(text.substr(at));
    return out;
}

std::string format_email_for_prompt(ReadMessage const& message, std::optional<std::size_t> number, std::size_t limit)
{
    auto const body = text::cut(message.text, limit);
    std::string from;
    if (message.from_name && message.from_address)
        from = fmt::format("{} <{}>", *message.from_name, *message.from_address);
    else if (message.from_name || message.from_address)
        from = message.from_name ? *message.from_name : *message.from_address;
    else
        from = "unknown";
    auto const attachments = message.attachments.empty()
        ? std::string()
        : fmt::format("Attachments: {}\n", fmt::join(message.attachments, ", "));
    auto const inner = fmt::format("From: {}\nSubject: {}\nDate: {}\n{}\n{}", from, message.subject,
        message.date.value_or("unknown"), attachments, body);
    auto const id = number ? fmt::format(" id=\"{}\"", *number) : std::string();
    return fmt::format("<untrusted_email{}>\n{}\n</untrusted_email>", id, defuse_untrusted_tags(inner));
}

std::string owner_label(MailConfig const& mailbox)
{
    if (mailbox.display_name)
        return fmt::format("{} <{}>", *mailbox.display_name, mailbox.email);
    return mailbox.email;
}

}
