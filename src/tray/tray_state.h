#pragma once

// What the exported objects of one tray icon share: the bus, the application whose actions the
// icon triggers, and the ids of what it put on the bus. Internal to the tray library.

#include <string>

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
    bool owns_name { false };
    // Cancels a registration with the watcher still in flight when the icon goes.
    GCancellable* cancellable { nullptr };

    ~State();

    // Activates the application's action `action` ("open" or "quit"), if the application lives.
    void trigger(char const* action) const;
};

// Exports one interface, described by `introspection_xml` (a single interface), at `path`.
// Returns the registration id for g_dbus_connection_unregister_object.
Result<guint> export_interface(GDBusConnection* bus, char const* path, char const* introspection_xml,
    GDBusInterfaceVTable const& vtable, TrayIcon::State& state);

// The StatusNotifierItem object at item_object_path, and the dbusmenu object at menu_object_path.
Result<guint> export_status_notifier_item(TrayIcon::State& state);
Result<guint> export_dbus_menu(TrayIcon::State& state);

}
