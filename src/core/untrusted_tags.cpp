/*
 * Finds and neutralises look-alikes of the untrusted-email tags. find_untrusted_tag tries each "<"
 * in turn through look_alike_at, which walks white space and an optional slash, then matches
 * "untrusted" and a joined "email" code point by code point. Both rewriting functions copy the
 * text between the look-alikes they find.
 */
#include "core/untrusted_tags.h"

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
        // Only ASCII capitals are folded, so "UNTRUSTED" matches while any other non-ASCII code
        // point, save the long s below, never equals the ASCII `letter`.
        if (lower >= U'A' && lower <= U'Z')
            lower += U'a' - U'A';
        // The long s is tested on the decoded code point and may take more than one byte, so
        // callers advance by the returned byte count rather than by the word's length.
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

// `word` at `at`, directly or after one "_", "-" or white space character: the bytes matched.
std::optional<std::size_t> match_joined_word(std::string_view text, std::size_t at, std::string_view word)
{
    if (auto const direct = match_word(text, at, word))
        return direct;
    if (at >= text.size())
        return std::nullopt;
    auto const between = text::decode(text, at);
    bool const separator
        = between.code_point == U'_' || between.code_point == U'-' || text::is_white_space(between.code_point);
    if (!separator)
        return std::nullopt;
    if (auto const after = match_word(text, at + between.length, word))
        return *after + between.length;
    return std::nullopt;
}

// The look-alike whose "<" stands at `open`, if it is one.
std::optional<UntrustedTagLookAlike> look_alike_at(std::string_view text, std::size_t open)
{
    auto position = skip_white_space(text, open + 1);
    bool closing = false;
    if (position < text.size() && text[position] == '/') {
        closing = true;
        position = skip_white_space(text, position + 1);
    }
    // group_end marks where "untrusted" begins, so defuse_untrusted_tags keeps exactly the white
    // space and slash that stand between "<" and it.
    auto const group_end = position;
    auto const untrusted = match_word(text, position, "untrusted");
    if (!untrusted)
        return std::nullopt;
    position += *untrusted;
    auto const email = match_joined_word(text, position, "email");
    if (!email)
        return std::nullopt;
    return UntrustedTagLookAlike { open, group_end, position + *email, closing };
}

}

std::optional<UntrustedTagLookAlike> find_untrusted_tag(std::string_view text, std::size_t from)
{
    while (from < text.size()) {
        auto const open = text.find('<', from);
        if (open == std::string_view::npos)
            return std::nullopt;
        if (auto const found = look_alike_at(text, open))
            return found;
        // Resumes one byte past a "<" that starts no look-alike, so a later "<" is still tried: in
        // "<<untrusted_email" the first fails and the second matches.
        from = open + 1;
    }
    return std::nullopt;
}

std::string defuse_untrusted_tags(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    std::size_t at = 0;
    while (auto const tag = find_untrusted_tag(text, at)) {
        out.append(text.substr(at, tag->open - at));
        out += '<';
        // Example: "</ UNTRUSTED-EMAIL>" becomes "</ quoted-email>"; the ">" lies past end and is
        // copied with the next stretch.
        out.append(text.substr(tag->open + 1, tag->group_end - tag->open - 1));
        out += "quoted-email";
        at = tag->end;
    }
    out.append(text.substr(at));
    return out;
}

std::string remove_untrusted_closing_tags(std::string_view text)
{
    std::string current(text);
    for (;;) {
        std::string out;
        out.reserve(current.size());
        std::size_t at = 0;
        bool removed = false;
        std::string_view const view = current;
        while (auto const tag = find_untrusted_tag(view, at)) {
            // An opening look-alike is copied whole and scanning moves past it, so it stays
            // unchanged.
            if (!tag->closing) {
                out.append(view.substr(at, tag->end - at));
                at = tag->end;
                continue;
            }
            out.append(view.substr(at, tag->open - at));
            auto end = tag->end;
            // Example: "</untrusted_email_text >" disappears completely, its suffix, space and ">"
            // included.
            if (auto const suffix = match_joined_word(view, end, "text"))
                end += *suffix;
            end = skip_white_space(view, end);
            if (end < view.size() && view[end] == '>')
                ++end;
            at = end;
            removed = true;
        }
        // Another pass follows any removal: "</untr</untrusted_email>usted_email>" becomes
        // "</untrusted_email>" after one pass and empty after the second.
        if (!removed)
            return current;
        out.append(view.substr(at));
        current = std::move(out);
    }
}

}
