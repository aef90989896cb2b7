#include "data/prefix_range.h"

namespace welkinor {

std::optional<std::string> prefix_upper_bound(std::string_view prefix)
{
    std::string bound(prefix);
    // A byte of 0xFF cannot be raised: it goes, and the byte before it is raised instead.
    while (!bound.empty() && static_cast<unsigned char>(bound.back()) == 0xFF)
        bound.pop_back();
    if (bound.empty())
        return std::nullopt;
    bound.back() = static_cast<char>(static_cast<unsigned char>(bound.back()) + 1);
    return bound;
}

}
