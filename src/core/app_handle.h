#pragma once

// The running program as a feature's command body reaches it: the runtime, the state objects built
// at start, an event to the open windows, the main window brought forward. The features (mail, AI,
// invoices, the phone) take this narrow handle, so they stand below the application hub; the hub's
// Application adds what only the hub and the shell need.

#include <string_view>

#include "core/json.h"
#include "core/managed_state.h"
#include "core/result.h"

namespace welkinor {

class Runtime;

class AppHandle {
public:
    virtual ~AppHandle() = default;

    ManagedState& state() { return m_state; }
    ManagedState const& state() const { return m_state; }

    virtual Runtime& runtime() = 0;

    // Creates the main window if it is closed, restores and focuses it. Failures are swallowed.
    // Safe to call from any thread: the work is done on the main thread.
    virtual void show_main_window() = 0;
    // Sends an event with its payload to every open window ("mcp-ask", "update-available").
    // Safe to call from any thread.
    virtual Result<void> emit(std::string_view event, json::OrderedJson payload) = 0;

private:
    ManagedState m_state;
};

}
