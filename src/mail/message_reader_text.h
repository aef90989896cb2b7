#pragma once

// The readable part of a mail body: what a person wrote in this message, without the quoted
// history, the forwarded original or the signature below it.

#include <cstddef>
#include <string>
#include <string_view>

namespace welkinor {

inline constexpr std::size_t readable_text_limit = 8000;

// Lines quoted with ">" are dropped one by one; a reply header ("On ... wrote:" and its Dutch,
// German and French forms), a forwarded-message rule, a quoted header block, a signature
// separator or a phone signature ends the text. Blank runs become one blank line, and the result
// is cut to its first `readable_text_limit` code points (never inside a character).
std::string readable_text(std::string_view body);

}
