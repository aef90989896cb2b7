#pragma once

// IMAP server responses. The reader is a pure function of the bytes of one response (its lines
// with their literals inline, exactly as received), so it can be fuzzed and tested on its own.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace welkinor {

// One value of a response: an atom (also numbers, flags and fetch item names such as
// BODY[HEADER]), a string (quoted or literal, already unescaped), NIL, or a parenthesised list.
struct ImapValue {
    enum class Kind : unsigned char {
        Atom,
        String,
        Nil,
        List,
    };

    Kind kind { Kind::Atom };
    std::string text;
    std::vector<ImapValue> items;

    bool is_atom(std::string_view word) const; // ASCII case ignored
    std::optional<std::uint32_t> number() const;
    bool operator==(ImapValue const&) const = default;
};

struct ImapResponse {
    enum class Kind : unsigned char {
        Tagged,
        Untagged,
        Continuation,
    };

    Kind kind { Kind::Untagged };
    std::string tag;
    // "* 12 EXISTS", "* 3 FETCH (...)".
    std::optional<std::uint32_t> number;
    // Upper-cased: OK, NO, BAD, BYE, PREAUTH, CAPABILITY, LIST, SEARCH, EXISTS, FETCH, ...
    std::string keyword;
    // Status responses: the bracketed response code (without brackets) and the human text.
    std::string code;
    std::string text;
    // Data responses: the values after the keyword.
    std::vector<ImapValue> data;

    bool is_status() const;
};

// Reads one response. The error is a short description of what could not be read.
Result<ImapResponse> parse_imap_response(std::string_view bytes);

// One response as the session reads it off the wire: its lines in `text`, each literal's
// announcement ("{123}" and its line end) in place but the literal's bytes kept aside, in order,
// in `literals`. Reading it moves each literal into its value, so a message body of megabytes is
// never copied on its way from the socket to the caller.
struct ImapRawResponse {
    std::string text;
    std::vector<std::string> literals;
};
Result<ImapResponse> parse_imap_response(ImapRawResponse raw);

// IMAP keywords, flags and capabilities compare without regard to ASCII case.
bool ascii_equal_ignoring_case(std::string_view a, std::string_view b);

// The size of the literal a response line announces at its end ("{123}" or "{123+}"), if any.
std::optional<std::uint64_t> imap_literal_at_end(std::string_view line);

}
