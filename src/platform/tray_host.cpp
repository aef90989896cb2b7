#include "platform/tray_host.h"

#include <gio/gio.h>

namespace welkinor {

namespace {

constexpr char const* watcher_name = "org.kde.StatusNotifierWatcher";
constexpr char const* watcher_path = "/StatusNotifierWatcher";
constexpr char const* host_registered_property = "IsStatusNotifierHostRegistered";

}

TrayHost find_tray_host(std::chrono::milliseconds limit)
{
    GError* error = nullptr;
    // GLib's shared session-bus connection; the window's application holds it already.
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!bus) {
        g_clear_error(&error);
        return TrayHost::Absent;
    }
    // No auto-start: a watcher that is not running is no tray, and starting one shows nothing.
    GVariant* reply = g_dbus_connection_call_sync(bus, watcher_name, watcher_path, "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", watcher_name, host_registered_property), G_VARIANT_TYPE("(v)"),
        G_DBUS_CALL_FLAGS_NO_AUTO_START, static_cast<int>(limit.count()), nullptr, &error);
    g_object_unref(bus);
    if (!reply) {
        g_clear_error(&error);
        return TrayHost::Absent;
    }
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    bool const registered = g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value);
    g_variant_unref(value);
    g_variant_unref(reply);
    return registered ? TrayHost::Present : TrayHost::Absent;
}

}
