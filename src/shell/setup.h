#pragma once

// The setup step: runs once on the main thread when the loop is ready, builds the state objects,
// starts the background tasks, hands the objects to the application, then the tray and the window.

#include "core/result.h"
#include "shell/command_line.h"
#include "shell/desktop_application.h"

namespace welkinor {

// An error abandons the start.
Result<void> setup_app(DesktopApplication& application, LaunchOptions const& options);

}
