#pragma once

// How the readers of job records (the manifest in TOML, a schedule in TOML or JSON) list the
// names they expected, so both forms of a schedule refuse a stray key in the same words.

#include <span>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace welkinor {

// "one of `a`, `b`, `c`".
inline std::string one_of(std::span<std::string_view const> words)
{
    std::string out = "one of ";
    for (std::size_t i = 0; i < words.size(); ++i)
        out += fmt::format("{}`{}`", i == 0 ? "" : ", ", words[i]);
    return out;
}

}
