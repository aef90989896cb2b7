#pragma once

// The tray icon, spoken directly over the session bus: a StatusNotifier item with its dbusmenu,
// so the process that shows it links GIO and nothing of a toolkit. A panel that draws such items
// (a StatusNotifier host) shows the icon and the menu "Open Welkinor" / "Quit Welkinor"; choosing
// an item, or activating the icon itself (a left click), triggers the application's "open" or
// "quit" action. The icon registers with the StatusNotifier watcher whenever one appears on the
// bus or changes owner, so a panel restarted after us still finds it, and again, after a pause,
// whenever the watcher refuses it (a watcher that owns its name before its object exists answers
// UnknownObject, a race at login) or drops it, until the watcher takes it. Without a watcher the
// icon is simply unseen.

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "core/result.h"

typedef struct _GApplication GApplication;

namespace welkinor {

// The exported icon. Moving keeps it on the bus; destroying it takes it off (its objects, its
// bus name, its watch on the watcher). Main thread only: the bus calls it answers arrive on the
// main context that was the thread default when it started.
class TrayIcon {
public:
    struct State;

    explicit TrayIcon(std::unique_ptr<State> state);
    TrayIcon(TrayIcon&&) noexcept;
    TrayIcon& operator=(TrayIcon&&) noexcept;
    ~TrayIcon();

    // The bus name the item owns ("org.kde.StatusNotifierItem-PID-N"), the one it registers with
    // the watcher.
    std::string const& bus_name() const;

private:
    std::unique_ptr<State> m_state;
};

struct TrayTimings {
    // The first wait before registering again with a watcher that refused or dropped the item;
    // each further failure doubles it, up to `longest_retry`.
    std::chrono::milliseconds first_retry { std::chrono::seconds(1) };
    std::chrono::milliseconds longest_retry { std::chrono::seconds(60) };
};

// Called with the token a panel provided for the icon's activation or a menu event, just before
// that triggers "open" (the window is presented with it); with an empty one when none was.
using ActivationTokenSink = std::function<void(std::string const& token)>;

// Exports the icon on the session bus the application uses (or GLib's shared session bus when
// the application has none) and starts watching for the watcher. Fails when there is no session
// bus, the bus name cannot be owned, or the objects cannot be exported. `application` is not kept
// alive by the icon: once it is gone, menu choices do nothing.
Result<TrayIcon> start_tray(GApplication* application, std::string icon_name, TrayTimings timings = {},
    ActivationTokenSink token_sink = {});

}
