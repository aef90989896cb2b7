#pragma once

// Whether the desktop shows tray icons. The tray icon is a StatusNotifier item: it appears only
// where a StatusNotifier host (a panel that draws such items) has registered with the watcher on
// the session bus. Stock GNOME has neither, and the icon is then invisible, so the page names the
// launcher's Quit instead of the tray menu. This is the one place that decides.

#include <chrono>

namespace welkinor {

enum class TrayHost {
    Present,
    Absent,
};

// Asks the watcher whether a host is registered. No session bus, no watcher, a watcher that says
// no, or no answer within `limit`: Absent. Blocks the calling thread for at most `limit`.
TrayHost find_tray_host(std::chrono::milliseconds limit = std::chrono::seconds(1));

}
