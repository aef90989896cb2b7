#pragma once

// What the exported objects of one tray icon share: the bus, the application whose actions the
// icon triggers, and the ids of what it put on the bus. Internal to the tray library.

#include <chrono>
#include <string>
#include <utility>

#include <gio/gio.h>

#include "tray/tray_icon.h"

namespace welkinor {

// The application's text on the icon: its tooltip and title.
inline constexpr char const* tray_title = "Welkinor";
inline constexpr char const* tray_id = "welkinor";
inline constexpr char const* item_object_path = "/StatusNotifierItem";
inline constexpr char const* menu_object_path = "/MenuBar";

struct TrayIcon::State {
    GDBusConnection* bus { nullptr };
    // A weak pointer: cleared by GObject when the application is finalized.
    GApplication* application { nullptr };
    std::string icon_name;
    std::string bus_name;
    guint item_registration { 0 };
    guint menu_registration { 0 };
    guint watcher_watch { 0 };
    // The watcher's "item dropped" signal, and the retry waiting to register again.
    guint dropped_subscription { 0 };
    guint retry_source { 0 };
    // The unique name of the watcher registered with (or being tried), empty while there is none.
    std::string watcher_owner;
    TrayTimings timings;
    // The wait before the next retry: it doubles with each failure or drop, so a watcher that
    // keeps refusing or dropping the item is not asked in a tight loop.
    std::chrono::milliseconds next_retry { 0 };
    bool owns_name { false };
    // The token a panel provided (ProvideXdgActivationToken) for the person's next act on the
    // icon: an Activate or a menu Event, which takes it whether it opens the window or not, so a
    // token is never applied to a later act it was not given for. Who receives it on Open.
    std::string activation_token;
    ActivationTokenSink token_sink;
    // Cancels a registration with the watcher still in flight when the icon goes.
    GCancellable* cancellable { nullptr };

    ~State();

    // The provided token, taken by the act being handled: it serves no later one.
    std::string take_activation_token() { return std::exchange(activation_token, {}); }
    // Activates the application's action `action` ("open" or "quit"), if the application lives.
    // "open" hands `token` to the token sink first: the window is presented with it.
    void trigger(char const* action, std::string const& token) const;
    // Asks the watcher to take the item; on failure tries again later, until it does.
    void register_with_watcher();
    void retry_later();
};

// Exports one interface, described by `introspection_xml` (a single interface), at `path`.
// Returns the registration id for g_dbus_connection_unregister_object.
Result<guint> export_interface(GDBusConnection* bus, char const* path, char const* introspection_xml,
    GDBusInterfaceVTable const& vtable, TrayIcon::State& state);

// The StatusNotifierItem object at item_object_path, and the dbusmenu object at menu_object_path.
Result<guint> export_status_notifier_item(TrayIcon::State& state);
Result<guint> export_dbus_menu(TrayIcon::State& state);

}
