#pragma once

// The tray icon (tray/tray_icon.h, a StatusNotifier item spoken over the session bus): a menu with
// "Open Welkinor" and "Quit Welkinor", which trigger the application's "open" and "quit" actions,
// and a left click on the icon that opens the window where the panel passes it on. Whether a
// desktop shows the icon at all (a tray host is registered with the watcher) is decided in
// platform/tray_host.h, which the page learns through core_info.

#include "core/result.h"
#include "shell/desktop_application.h"

namespace welkinor {

// Main thread. The icon stays registered with the application until the process ends.
Result<void> build_tray(DesktopApplication& application, std::string const& icon_name);

}
