/*
 * Checks the condition before the clock, so a condition already true returns true even with a zero
 * deadline; each miss runs `pump` once or sleeps 2 ms.
 */
#include "support/wait_until.h"

#include <thread>

namespace welkinor::testing {

bool wait_until(std::function<bool()> const& condition, std::chrono::milliseconds deadline,
    std::function<void()> const& pump)
{
    auto const end = std::chrono::steady_clock::now() + deadline;
    while (true) {
        if (condition())
            return true;
        if (std::chrono::steady_clock::now() >= end)
            return false;
        if (pump)
            pump();
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

}
