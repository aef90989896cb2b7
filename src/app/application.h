#pragma once

// The application handle: what command bodies, setup and background tasks reach of the running
// program. The desktop shell implements it in the product; the test host and unit tests have their
// own implementations.

#include <filesystem>
#include <string>
#include <string_view>

#include "app/managed_state.h"
#include "core/json.h"
#include "core/result.h"

namespace welkinor {

class Runtime;

class Application {
public:
    virtual ~Application() = default;

    ManagedState& state() { return m_state; }
    ManagedState const& state() const { return m_state; }

    // The version in dotted form ("0.1.0").
    virtual std::string version() const = 0;
    virtual Runtime& runtime() = 0;

    // Creates the main window if it is closed, restores and focuses it. Failures are swallowed.
    // Safe to call from any thread: the work is done on the main thread.
    virtual void show_main_window() = 0;
    // Sends an event with its payload to every open window ("mcp-ask", "update-available").
    // Safe to call from any thread.
    virtual Result<void> emit(std::string_view event, json::OrderedJson payload) = 0;
    // Ends the process with this code after the exit handling (the MCP server is stopped).
    // Safe to call from any thread.
    virtual void exit(int code) = 0;

private:
    ManagedState m_state;
};

}
