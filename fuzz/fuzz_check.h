#pragma once

// A broken promise ends the fuzz run at once, so the fuzzer keeps the input that showed it.

#include <cstdlib>

namespace welkinor {

inline void check(bool condition)
{
    if (!condition)
        std::abort();
}

}
