#pragma once

// What the end of the process does before it ends, after the main loop has stopped: the
// connector stops, the Sent copies still being filed get a moment to finish, and the data file
// is closed with every change in it. Each wait is bounded; the busy pools are never joined.

#include <chrono>

#include "core/managed_state.h"
#include "data/data_state.h"
#include "mail/sent_copies_in_flight.h"

namespace welkinor {

// The bounds of the waits; the defaults are the product's.
struct QuitLimits {
    std::chrono::steady_clock::duration sent_copies = SENT_COPIES_QUIT_WAIT;
    std::chrono::steady_clock::duration data_file = DATA_FILE_CLOSE_WAIT;
};

// Main thread, once the loop has ended. Each step acts on the state object it needs, when the
// application has one.
void run_quit_steps(ManagedState const& state, QuitLimits limits = {});

}
