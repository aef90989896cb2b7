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

}
