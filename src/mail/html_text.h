#pragma once

// HTML mail as plain text, for a reader that only needs the words.

#include <string>
#include <string_view>

namespace welkinor {

// The text of an HTML document: markup removed, character references decoded, scripts, styles
// and the head left out, block elements and <br> on lines of their own, runs of spaces inside a
// line collapsed, at most one blank line in a row. The input is read as UTF-8 whatever the
// document declares; the output is valid UTF-8.
//
// Nothing is fetched (no network, no external entities). The work is linear in the size of the
// input and its depth never touches the call stack, so deep nesting cannot overflow it.
std::string html_to_text(std::string_view html);

}
