#pragma once

// The application handle: what command bodies, setup and background tasks reach of the running
// program. The desktop shell implements it in the product; the test host and unit tests have their
// own implementations. Feature code takes the narrower AppHandle it extends.

#include <string>

#include "core/app_handle.h"

namespace welkinor {

class Application : public AppHandle {
public:
    // The version in dotted form ("0.1.0").
    virtual std::string version() const = 0;
    // Ends the process with this code after the exit handling (the MCP server is stopped).
    // Safe to call from any thread.
    virtual void exit(int code) = 0;
};

}
