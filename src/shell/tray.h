#pragma once

// The tray icon (Ayatana AppIndicator): a menu with "Open Welkinor" and "Quit Welkinor", which
// trigger the application's "open" and "quit" actions. The StatusNotifier protocol delivers no
// left click to the program, so Open in the menu (and the desktop file's Open action) stand in
// for it. Whether a desktop shows the icon at all (a tray host is registered with the watcher) is
// decided in platform/tray_host.h, which the page learns through core_info.

#include "core/result.h"
#include "shell/desktop_application.h"

namespace welkinor {

// Main thread. The icon stays registered with the application until the process ends.
Result<void> build_tray(DesktopApplication& application, std::string const& icon_name);

}
