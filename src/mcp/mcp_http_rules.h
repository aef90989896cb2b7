#pragma once

// The checks every request to the endpoint passes, in this order: the path, the Host header,
// the absence of an Origin header, the bearer key, the method, the body size. They are plain
// functions of header texts, apart from the HTTP library that delivers them.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace welkinor {

inline constexpr std::string_view mcp_path = "/mcp";
inline constexpr std::size_t mcp_body_limit = 1024 * 1024;

// The request target's path, without its query, is exactly "/mcp".
bool is_mcp_path(std::string_view target);

// A header's value as the checks read it: missing, or holding any byte other than a visible ASCII
// character, a space or a tab, reads as the empty text.
std::string_view header_text(std::optional<std::string_view> value);

// "127.0.0.1" or "localhost" (ASCII letters in any case), with a port of decimal digits (or
// nothing) after the last ":" cut off first.
bool is_loopback_host(std::string_view host);

// Equal byte for byte. For texts of one length the time taken does not depend on where they
// differ.
bool same_key_text(std::string_view given, std::string_view expected);

}
