#pragma once

// The bare address of a mailbox ("local@domain"), as SMTP and the message headers carry it.

#include <string>
#include <string_view>

#include "core/result.h"

namespace welkinor {

inline constexpr std::size_t addr_spec_max_length = 254;

struct AddrSpec {
    // As written: a dot-atom, or a quoted string with its quotes and backslashes.
    std::string local_part;
    // A host name, or an address literal with its brackets ("[192.0.2.1]", "[IPv6:2001:db8::1]").
    std::string domain;

    std::string text() const { return local_part + "@" + domain; }

    bool operator==(AddrSpec const&) const = default;
};

// Reads exactly one addr-spec, nothing around it: a dot-atom or quoted local part (at most 64
// bytes), "@", and a host name (letters, digits and inner hyphens in dot-separated labels of at
// most 63 bytes) or an IPv4 / IPv6 address literal; at most 254 bytes in all, ASCII only, no
// control characters (so never a CR or LF). The error says what is wrong, for a log or a test;
// callers show their own sentence.
Result<AddrSpec> parse_addr_spec(std::string_view text);

}
