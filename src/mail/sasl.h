#pragma once

// The encodings shared by the IMAP and SMTP sign-ins.

#include <optional>
#include <string>
#include <string_view>

namespace welkinor {

// The XOAUTH2 initial response before base64: "user=" user ^A "auth=Bearer " token ^A ^A.
std::string xoauth2_initial_response(std::string_view username, std::string_view access_token);

std::string base64_encode(std::string_view bytes);
// Strict: any character outside the base64 alphabet, or data after the padding, is refused.
std::optional<std::string> base64_decode(std::string_view text);

// The URL-safe alphabet without padding (RFC 4648 section 5), as OAuth and JSON Web Tokens use it.
std::string base64url_encode(std::string_view bytes);
// Strict: only A-Z a-z 0-9 "-" "_" (no padding, no "+" or "/"), and a length that whole bytes give.
std::optional<std::string> base64url_decode(std::string_view text);

}
