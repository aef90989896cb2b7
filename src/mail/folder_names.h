#pragma once

// Folder names as the person reads them. IMAP sends a name in modified UTF-7 (RFC 3501 5.1.3):
// printable ASCII as itself, "&-" for "&", everything else as UTF-16 in a base64 run between
// "&" and "-" with "," in place of "/". Commands always keep the server's own spelling; only
// the texts shown to the person are decoded.

#include <optional>
#include <string>
#include <string_view>

namespace welkinor {

// The name in UTF-8, or none when it is not valid modified UTF-7 (a raw "R&D", 8-bit bytes, a
// run that is not whole UTF-16, printable ASCII written in base64).
std::optional<std::string> decode_modified_utf7(std::string_view name);

// Whether a label shows the code point as U+FFFD: the control characters (C0, DEL, C1), which
// show as nothing or act on a terminal, and Unicode's whole Bidi_Control set: the Arabic letter
// mark, the direction marks, embeddings, overrides and isolates (U+061C, U+200E, U+200F,
// U+202A-U+202E, U+2066-U+2069), which can make a name read backwards ("&IC4-txt.exe" would
// show as "exe.txt").
bool replaced_in_labels(char32_t code_point);

// The name shown for a folder: without the personal namespace's prefix (which the person never
// typed), decoded when it is valid modified UTF-7 and otherwise as the server sent it, and in
// either case with each code point replaced_in_labels shown as U+FFFD. Bytes that are not UTF-8
// stay as they are.
std::string folder_label(std::string_view name, std::string_view personal_prefix);

}
