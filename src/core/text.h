#pragma once

// Text helpers for UTF-8, each rule in one place.
//
// Outside text (mail, server answers, stored settings) may hold bytes that are not UTF-8. Every
// helper here accepts any bytes, never throws and never reads past the end. Bytes are decoded
// with the "maximal subpart" rule of the Unicode standard: each ill-formed piece counts as one
// unit, the unit that `to_valid_utf8` writes as one U+FFFD. Such a unit counts as one code point,
// is never white space, and is kept as it is by the helpers that return part of their input.

#include <cstddef>
#include <string>
#include <string_view>

namespace welkinor::text {

inline constexpr char32_t replacement_character = U'\uFFFD';

// One decoded unit: a code point, or an ill-formed piece of `length` bytes (U+FFFD, not valid).
struct Unit {
    char32_t code_point { replacement_character };
    std::size_t length { 1 };
    bool valid { false };
};

// The unit starting at `offset`, which must be inside `text`.
Unit decode(std::string_view text, std::size_t offset);

// Whether the bytes are well-formed UTF-8 (no surrogates, nothing above U+10FFFF, shortest forms).
bool is_valid_utf8(std::string_view bytes);

// The number of code points; each ill-formed unit counts as one.
std::size_t code_point_length(std::string_view text);

// The longest prefix of at most `max_code_points` code points. A multi-byte character is never
// split; ill-formed units count as one code point each and are kept unchanged.
std::string_view cut(std::string_view text, std::size_t max_code_points);

// The longest prefix of at most `max_code_points` code points that ends at a boundary of what a
// person sees as one character (an extended grapheme cluster of Unicode's UAX #29, by the rules
// PCRE2 was built with): a letter with its accents, a flag, an emoji sequence are kept whole or
// not at all. When the first of them is already longer than the limit (a letter carrying 100
// combining marks), the prefix is empty. An ill-formed unit is a cluster of its own: nothing
// joins it.
std::string_view cut_at_grapheme_boundary(std::string_view text, std::size_t max_code_points);

// The length in UTF-16 code units, as services written in Java or JavaScript count a text: two
// for a code point above U+FFFF, one for any other; an ill-formed unit counts as the one U+FFFD
// it is sent as.
std::size_t utf16_length(std::string_view text);

// The longest prefix of at most `max_units` UTF-16 code units, never splitting a character.
std::string_view cut_utf16(std::string_view text, std::size_t max_units);

// How much of an outside text an error text quotes: enough to recognise it, never all of a
// 10 MB input.
inline constexpr std::size_t excerpt_code_points = 40;

// The text for quoting in a message: at most `max_code_points` code points, then "…" when
// anything was left out. Ill-formed units are replaced by U+FFFD.
std::string excerpt(std::string_view text, std::size_t max_code_points = excerpt_code_points);

// The first words of a text, for quoting it on one line (an approval card's line): each run of
// white space and control characters (line breaks among them) becomes one space, the ends are
// trimmed, and a text longer than `max_code_points` is cut after its last whole word within them
// (inside a first word longer than that), then "…". The cut never falls inside what a person sees
// as one character (cut_at_grapheme_boundary): when even the first is longer than the limit, the
// result is "…" alone. Ill-formed units are replaced by U+FFFD.
std::string first_words(std::string_view text, std::size_t max_code_points);

// Whether the code point is a control character (Unicode Cc: U+0000-U+001F, U+007F-U+009F).
bool is_control(char32_t code_point);
// Whether the text holds one.
bool has_control_character(std::string_view text);

// The text for a one-line place (a digest line, an item's subject, an approval card's line, a
// phone's short text): every control character (Unicode Cc, CR and LF among them) and the line
// and paragraph separators (U+2028, U+2029) become one space each, so that no outside text can
// start a line of its own. Everything else, ill-formed units included, stays as it is.
std::string one_line(std::string_view text);

// Appends one code point (at most U+10FFFF) in UTF-8.
void append_utf8(std::string& out, char32_t code_point);

// The text with each ill-formed unit replaced by U+FFFD; valid text comes back unchanged.
std::string to_valid_utf8(std::string_view bytes);

// Unicode White_Space at both ends, at the start, at the end.
std::string_view trim(std::string_view text);
std::string_view trim_start(std::string_view text);
std::string_view trim_end(std::string_view text);
bool is_white_space(char32_t code_point);

// A-Z to a-z; every other byte unchanged.
std::string ascii_lower(std::string_view text);
// Every occurrence of `secret` replaced by "[key]": peers sometimes quote the key they refused,
// and a secret never reaches an error text. An empty secret changes nothing.
void blank_out(std::string& text, std::string_view secret);

// a-z to A-Z; every other byte unchanged.
std::string ascii_upper(std::string_view text);

// Full Unicode lower-casing (GLib's rules, e.g. "İ" becomes "i̇"). Ill-formed units are first
// replaced by U+FFFD, since GLib requires valid input.
std::string lower(std::string_view text);

// The first word: the text cut at Unicode White_Space, empty pieces skipped; empty when the text
// holds no word.
std::string_view first_word(std::string_view text);

// Every occurrence of `what` (not empty) in the text as given replaced by `with`; text that a
// replacement brings together is not looked at again.
std::string replace_all(std::string_view text, std::string_view what, std::string_view with);

}
