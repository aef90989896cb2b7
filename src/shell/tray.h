#pragma once

// The tray icon: a StatusNotifier item on the session bus with the menu "Open Welkinor" and "Quit
// Welkinor", which trigger the application's "open" and "quit" actions (src/tray; no toolkit).
// Whether a desktop shows the icon at all (a tray host is registered with the watcher) is decided
// in platform/tray_host.h, which the page learns through core_info.

#include "core/result.h"
#include "shell/desktop_application.h"

namespace welkinor {

// Main thread. The icon stays registered with the application until the process ends.
Result<void> build_tray(DesktopApplication& application, std::string const& icon_name);

}
