#pragma once

// Tests wait for a condition, never for a fixed time.

#include <chrono>
#include <functional>

namespace welkinor::testing {

// Polls `condition` until it holds or `deadline` has passed; between polls it runs `pump`
// (for example one iteration of a GLib main context) or yields briefly. Returns whether the
// condition came true.
bool wait_until(std::function<bool()> const& condition,
    std::chrono::milliseconds deadline = std::chrono::seconds(10),
    std::function<void()> const& pump = {});

}
