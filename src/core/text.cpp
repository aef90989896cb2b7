#include "core/text.h"

#include <glib.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>

namespace welkinor::text {

namespace {

bool in_range(unsigned char byte, unsigned char low, unsigned char high) { return byte >= low && byte <= high; }

// Most of any mail is ASCII: the loops below take such a byte without a call to decode.
bool is_ascii(char byte) { return static_cast<unsigned char>(byte) < 0x80; }

// How many bytes from `offset` on are ASCII, looked at eight at a time; at most `most`. Mail is
// mostly ASCII, and the counting and cutting below take such a run in one step.
std::size_t ascii_run(std::string_view text, std::size_t offset, std::size_t most)
{
    auto const end = offset + std::min(most, text.size() - offset);
    auto at = offset;
    for (; at + 8 <= end; at += 8) {
        std::uint64_t word = 0;
        std::memcpy(&word, text.data() + at, 8);
        if ((word & 0x8080808080808080ULL) != 0)
            break;
    }
    while (at < end && is_ascii(text[at]))
        ++at;
    return at - offset;
}

}

// The first continuation byte's range depends on the lead byte; that is what refuses overlong
// forms, surrogates and values above U+10FFFF. A failing byte is not part of the ill-formed unit:
// it starts the next one.
Unit decode(std::string_view text, std::size_t offset)
{
    auto const lead = static_cast<unsigned char>(text[offset]);
    if (lead < 0x80)
        return { lead, 1, true };

    std::size_t needed = 0;
    unsigned char first_low = 0x80;
    unsigned char first_high = 0xBF;
    char32_t code_point = 0;
    if (in_range(lead, 0xC2, 0xDF)) {
        needed = 1;
        code_point = lead & 0x1F;
    } else if (in_range(lead, 0xE0, 0xEF)) {
        needed = 2;
        code_point = lead & 0x0F;
        if (lead == 0xE0)
            first_low = 0xA0;
        if (lead == 0xED)
            first_high = 0x9F;
    } else if (in_range(lead, 0xF0, 0xF4)) {
        needed = 3;
        code_point = lead & 0x07;
        if (lead == 0xF0)
            first_low = 0x90;
        if (lead == 0xF4)
            first_high = 0x8F;
    } else {
        return {};
    }

    std::size_t length = 1;
    for (std::size_t i = 0; i < needed; ++i) {
        if (offset + length >= text.size())
            return { replacement_character, length, false };
        auto const byte = static_cast<unsigned char>(text[offset + length]);
        auto const low = i == 0 ? first_low : static_cast<unsigned char>(0x80);
        auto const high = i == 0 ? first_high : static_cast<unsigned char>(0xBF);
        if (!in_range(byte, low, high))
            return { replacement_character, length, false };
        code_point = (code_point << 6) | (byte & 0x3F);
        ++length;
    }
    return { code_point, length, true };
}

void append_utf8(std::string& out, char32_t code_point)
{
    if (code_point < 0x80) {
        out += static_cast<char>(code_point);
    } else if (code_point < 0x800) {
        out += static_cast<char>(0xC0 | (code_point >> 6));
        out += static_cast<char>(0x80 | (code_point & 0x3F));
    } else if (code_point < 0x10000) {
        out += static_cast<char>(0xE0 | (code_point >> 12));
        out += static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code_point & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (code_point >> 18));
        out += static_cast<char>(0x80 | ((code_point >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code_point & 0x3F));
    }
}

bool is_valid_utf8(std::string_view bytes)
{
    for (std::size_t offset = 0; offset < bytes.size();) {
        offset += ascii_run(bytes, offset, bytes.size());
        if (offset == bytes.size())
            break;
        auto const unit = decode(bytes, offset);
        if (!unit.valid)
            return false;
        offset += unit.length;
    }
    return true;
}

std::size_t code_point_length(std::string_view text)
{
    std::size_t count = 0;
    for (std::size_t offset = 0; offset < text.size();) {
        auto const run = ascii_run(text, offset, text.size());
        offset += run;
        count += run;
        if (offset < text.size()) {
            offset += decode(text, offset).length;
            ++count;
        }
    }
    return count;
}

namespace {

std::size_t utf16_units(Unit const& unit) { return unit.valid && unit.code_point > 0xFFFF ? 2 : 1; }

// The longest prefix whose units weigh at most `limit` together.
template<typename Weight>
std::string_view cut_by(std::string_view text, std::size_t limit, Weight weight)
{
    std::size_t offset = 0;
    std::size_t total = 0;
    while (offset < text.size()) {
        // An ASCII character weighs one in every measure.
        auto const run = ascii_run(text, offset, limit - total);
        offset += run;
        total += run;
        if (offset == text.size())
            break;
        auto const unit = is_ascii(text[offset]) ? Unit { static_cast<unsigned char>(text[offset]), 1, true } : decode(text, offset);
        total += weight(unit);
        if (total > limit)
            break;
        offset += unit.length;
    }
    return text.substr(0, offset);
}

}

std::string_view cut(std::string_view text, std::size_t max_code_points)
{
    return cut_by(text, max_code_points, [](Unit const&) { return std::size_t { 1 }; });
}

std::size_t utf16_length(std::string_view text)
{
    std::size_t count = 0;
    for (std::size_t offset = 0; offset < text.size();) {
        auto const unit = decode(text, offset);
        count += utf16_units(unit);
        offset += unit.length;
    }
    return count;
}

std::string_view cut_utf16(std::string_view text, std::size_t max_units)
{
    return cut_by(text, max_units, utf16_units);
}

std::string excerpt(std::string_view text, std::size_t max_code_points)
{
    auto const kept = cut(text, max_code_points);
    auto out = to_valid_utf8(kept);
    if (kept.size() < text.size())
        out += "…";
    return out;
}

std::string first_words(std::string_view text, std::size_t max_code_points)
{
    // Folded first, so that a line break counts as the one space it is shown as.
    std::string folded;
    folded.reserve(text.size());
    bool blank_before = false;
    for (std::size_t offset = 0; offset < text.size();) {
        auto const unit = decode(text, offset);
        if (unit.valid && (is_white_space(unit.code_point) || is_control(unit.code_point))) {
            blank_before = !folded.empty();
        } else {
            if (blank_before)
                folded.push_back(' ');
            blank_before = false;
            folded.append(text.substr(offset, unit.length));
        }
        offset += unit.length;
    }
    // The limit counts code points, so what is kept stays bounded; the cut moves back to where a
    // character as a person sees it ends, so no accent, flag or emoji is shown in part.
    auto const kept = cut_at_grapheme_boundary(folded, max_code_points);
    if (kept.size() == folded.size())
        return to_valid_utf8(folded);
    // A word is whole when a space follows it; a cut inside the first word keeps its part.
    auto words = kept;
    auto const last_space = kept.rfind(' ');
    if (folded[kept.size()] != ' ' && last_space != std::string_view::npos)
        words = kept.substr(0, last_space);
    return to_valid_utf8(trim_end(words)) + "…";
}

bool is_control(char32_t code_point) { return code_point < 0x20 || (code_point >= 0x7F && code_point <= 0x9F); }

bool has_control_character(std::string_view text)
{
    for (std::size_t offset = 0; offset < text.size();) {
        auto const unit = decode(text, offset);
        if (unit.valid && is_control(unit.code_point))
            return true;
        offset += unit.length;
    }
    return false;
}

std::string one_line(std::string_view text)
{
    std::string flat;
    flat.reserve(text.size());
    for (std::size_t offset = 0; offset < text.size();) {
        auto const unit = decode(text, offset);
        bool const breaks
            = unit.valid && (is_control(unit.code_point) || unit.code_point == 0x2028 || unit.code_point == 0x2029);
        if (breaks)
            flat.push_back(' ');
        else
            flat.append(text.substr(offset, unit.length));
        offset += unit.length;
    }
    return flat;
}

std::string to_valid_utf8(std::string_view bytes)
{
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t offset = 0; offset < bytes.size();) {
        // A run of ASCII goes over in one piece.
        auto run = offset;
        while (run < bytes.size() && is_ascii(bytes[run]))
            ++run;
        if (run > offset) {
            out.append(bytes.substr(offset, run - offset));
            offset = run;
            continue;
        }
        auto const unit = decode(bytes, offset);
        if (unit.valid)
            out.append(bytes.substr(offset, unit.length));
        else
            append_utf8(out, replacement_character);
        offset += unit.length;
    }
    return out;
}

bool is_white_space(char32_t code_point)
{
    switch (code_point) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D:
    case 0x20: case 0x85: case 0xA0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
        return true;
    default:
        return code_point >= 0x2000 && code_point <= 0x200A;
    }
}

std::string_view trim_start(std::string_view text)
{
    std::size_t offset = 0;
    while (offset < text.size()) {
        auto const unit = decode(text, offset);
        if (!unit.valid || !is_white_space(unit.code_point))
            break;
        offset += unit.length;
    }
    return text.substr(offset);
}

std::string_view trim_end(std::string_view text)
{
    // An ASCII byte is always a unit of its own, so a trailing run of ASCII white space ending at
    // an ASCII byte that is not white space is found from the end without decoding the rest.
    auto tail = text.size();
    while (tail > 0 && static_cast<unsigned char>(text[tail - 1]) < 0x80 && is_white_space(static_cast<char32_t>(text[tail - 1])))
        --tail;
    if (tail == 0 || static_cast<unsigned char>(text[tail - 1]) < 0x80)
        return text.substr(0, tail);
    // Otherwise decoding forwards keeps the ill-formed-unit boundaries identical to every other
    // helper; remember where the trailing run of white space began.
    std::size_t end = 0;
    for (std::size_t offset = 0; offset < text.size();) {
        auto const unit = decode(text, offset);
        offset += unit.length;
        if (!unit.valid || !is_white_space(unit.code_point))
            end = offset;
    }
    return text.substr(0, end);
}

std::string_view trim(std::string_view text) { return trim_end(trim_start(text)); }

std::string replace_all(std::string_view text, std::string_view what, std::string_view with)
{
    if (what.empty())
        return std::string(text);
    std::string out;
    std::size_t from = 0;
    for (auto at = text.find(what); at != std::string_view::npos; at = text.find(what, from)) {
        out.append(text.substr(from, at - from));
        out.append(with);
        from = at + what.size();
    }
    out.append(text.substr(from));
    return out;
}

std::string_view first_word(std::string_view text)
{
    auto const rest = trim_start(text);
    std::size_t end = 0;
    while (end < rest.size()) {
        auto const unit = decode(rest, end);
        if (unit.valid && is_white_space(unit.code_point))
            break;
        end += unit.length;
    }
    return rest.substr(0, end);
}

std::string ascii_lower(std::string_view text)
{
    std::string out(text);
    for (auto& c : out) {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

void blank_out(std::string& text, std::string_view secret)
{
    if (secret.empty())
        return;
    constexpr std::string_view blank = "[key]";
    for (auto at = text.find(secret); at != std::string::npos; at = text.find(secret, at + blank.size()))
        text.replace(at, secret.size(), blank);
}

std::string ascii_upper(std::string_view text)
{
    std::string out(text);
    for (auto& c : out) {
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    }
    return out;
}

std::string lower(std::string_view text)
{
    auto const valid = to_valid_utf8(text);
    // GLib answers with a NUL-terminated text, so each NUL-separated piece is lowered on its own
    // and the NULs are kept.
    std::string out;
    std::string_view rest = valid;
    while (true) {
        auto const nul = rest.find('\0');
        auto const piece = rest.substr(0, nul);
        std::unique_ptr<gchar, decltype(&g_free)> lowered(
            g_utf8_strdown(piece.data(), static_cast<gssize>(piece.size())), &g_free);
        if (lowered)
            out += lowered.get();
        if (nul == std::string_view::npos)
            return out;
        out += '\0';
        rest.remove_prefix(nul + 1);
    }
}

}
