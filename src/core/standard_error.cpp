#include "core/standard_error.h"

#include <cstdio>

namespace welkinor {

void write_to_standard_error(std::string_view text) noexcept
{
    // stdio, unlike fmt's printing, reports a failed write only in its return value, which is of
    // no use here.
    (void)std::fwrite(text.data(), 1, text.size(), stderr);
}

}
