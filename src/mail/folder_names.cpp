/*
 * Turns IMAP modified UTF-7 folder names into UTF-8 and builds the label shown for them.
 * decode_modified_utf7 copies printable ASCII, turns "&-" into "&", and hands each other run
 * between "&" and "-" to append_run, which accepts only the canonical base64 of whole UTF-16
 * units. Any rejection makes the whole name undecodable. folder_label strips the personal prefix,
 * falls back to the raw name when decoding fails, and replaces control and Bidi_Control code
 * points with U+FFFD.
 */
#include "mail/folder_names.h"

#include "core/text.h"
#include "mail/sasl.h"

namespace welkinor {

namespace {

// The alphabet has "," in place of "/" and no "=", so a run holding padding is rejected.
bool is_modified_base64(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == ',';
}

// One base64 run (between "&" and "-", not empty) appended as UTF-8; false when it is not the
// shortest writing of whole UTF-16 units of characters that cannot stand for themselves.
bool append_run(std::string& out, std::string_view run)
{
    std::string standard;
    for (char const c : run) {
        if (!is_modified_base64(c))
            return false;
        standard += c == ',' ? '/' : c;
    }
    // Pads to whole quartets for the standard decoder: the run "AOk" becomes "AOk=", two bytes
    // 0x00 0xE9, the unit U+00E9.
    while (standard.size() % 4 != 0)
        standard += '=';
    auto const bytes = base64_decode(standard);
    // An odd count would leave half a UTF-16 unit.
    if (!bytes || bytes->empty() || bytes->size() % 2 != 0)
        return false;
    // Leftover bits must be zero and no character may be spare: the run must be exactly what
    // encoding its bytes gives.
    auto canonical = base64_encode(*bytes);
    while (!canonical.empty() && canonical.back() == '=')
        canonical.pop_back();
    for (auto& c : canonical)
        c = c == '/' ? ',' : c;
    if (canonical != run)
        return false;

    for (std::size_t i = 0; i < bytes->size(); i += 2) {
        char32_t unit = (static_cast<unsigned char>((*bytes)[i]) << 8) | static_cast<unsigned char>((*bytes)[i + 1]);
        // A low surrogate with no high one before it.
        if (unit >= 0xDC00 && unit <= 0xDFFF)
            return false;
        if (unit >= 0xD800 && unit <= 0xDBFF) {
            // The high surrogate needs two more bytes for its low unit.
            if (i + 3 >= bytes->size())
                return false;
            char32_t const low
                = (static_cast<unsigned char>((*bytes)[i + 2]) << 8) | static_cast<unsigned char>((*bytes)[i + 3]);
            if (low < 0xDC00 || low > 0xDFFF)
                return false;
            // For example, D83D then DE00 gives 0x10000 + 0xF400 + 0x200 = U+1F600.
            unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
            // Skips the low unit; the loop's own step moves past the pair.
            i += 2;
        }
        // Printable ASCII always stands for itself.
        if (unit >= 0x20 && unit <= 0x7E)
            return false;
        text::append_utf8(out, unit);
    }
    return true;
}

// Unicode's Bidi_Control property: the characters that only steer the direction of the text
// around them.
bool is_bidi_control(char32_t code_point)
{
    return code_point == 0x061C || code_point == 0x200E || code_point == 0x200F
        || (code_point >= 0x202A && code_point <= 0x202E) || (code_point >= 0x2066 && code_point <= 0x2069);
}

}

std::optional<std::string> decode_modified_utf7(std::string_view name)
{
    std::string out;
    std::size_t i = 0;
    while (i < name.size()) {
        auto const c = static_cast<unsigned char>(name[i]);
        // Any 8-bit or control byte makes the whole name invalid.
        if (c < 0x20 || c > 0x7E)
            return std::nullopt;
        if (c != '&') {
            out += static_cast<char>(c);
            ++i;
            continue;
        }
        auto const end = name.find('-', i + 1);
        if (end == std::string_view::npos)
            return std::nullopt;
        auto const run = name.substr(i + 1, end - i - 1);
        i = end + 1;
        // "&-" is the escape for "&" itself.
        if (run.empty()) {
            out += '&';
            continue;
        }
        if (!append_run(out, run))
            return std::nullopt;
    }
    return out;
}

bool replaced_in_labels(char32_t code_point) { return text::is_control(code_point) || is_bidi_control(code_point); }

std::string folder_label(std::string_view name, std::string_view personal_prefix)
{
    // Stripped only when something follows it: with prefix "INBOX.", "INBOX.Work" shows "Work"
    // while "INBOX." stays as sent.
    if (!personal_prefix.empty() && name.size() > personal_prefix.size() && name.starts_with(personal_prefix))
        name.remove_prefix(personal_prefix.size());
    auto const decoded = decode_modified_utf7(name);
    std::string_view const shown = decoded ? std::string_view(*decoded) : name;
    std::string label;
    label.reserve(shown.size());
    for (std::size_t offset = 0; offset < shown.size();) {
        // A sequence that does not decode is copied byte for byte, unchanged.
        auto const unit = text::decode(shown, offset);
        if (unit.valid && replaced_in_labels(unit.code_point))
            text::append_utf8(label, text::replacement_character);
        else
            label.append(shown.substr(offset, unit.length));
        offset += unit.length;
    }
    return label;
}

}
