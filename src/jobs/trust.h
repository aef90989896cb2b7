#pragma once

// How much a job may do on its own before a person approves what it would send.

#include <algorithm>
#include <array>
#include <string_view>

namespace welkinor {

// In the order they are offered and listed in messages. Compared exactly: "Ask" is not a level.
inline constexpr std::array<std::string_view, 3> TRUST_LEVELS { "ask", "ask-new", "auto" };

inline bool is_trust_level(std::string_view level)
{
    return std::find(TRUST_LEVELS.begin(), TRUST_LEVELS.end(), level) != TRUST_LEVELS.end();
}

}
