/*
 * Wraps one GDBus connection to a test's bus for blocking method calls. It calls the bus daemon's
 * NameHasOwner, Activate and List of org.gtk.Actions on an application, and the dbusmenu Event and
 * StatusNotifierItem methods of a tray item. Calls whose reply carries nothing go through
 * call_for_error, so callers get std::nullopt on success and the error text on failure. The
 * connection is made in the constructor and closed and released in the destructor, so it lives
 * exactly as long as the object.
 */
#include "bus_client.h"

#include <stdexcept>
#include <string_view>

#include <gio/gio.h>

#include "support/keyring_session.h"

namespace welkinor::testing {

namespace {

// A peer that never answers makes a call fail after 5000 ms instead of hanging the test.
constexpr int call_timeout_ms = 5000;
constexpr char const* secret_service_name = "org.freedesktop.secrets";

// Calls the bus daemon itself; the reply or null.
GVariant* call_bus(GDBusConnection* connection, char const* method, GVariant* parameters, GVariantType const* reply)
{
    // No GError is asked for, so a failure shows only as a null reply; name_has_owner then reports
    // false.
    return g_dbus_connection_call_sync(connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        method, parameters, reply, G_DBUS_CALL_FLAGS_NONE, call_timeout_ms, nullptr, nullptr);
}

// Calls a method whose reply carries nothing; the error text, or nothing on success.
std::optional<std::string> call_for_error(GDBusConnection* connection, std::string const& destination, char const* path,
    char const* interface, char const* method, GVariant* parameters)
{
    GError* error = nullptr;
    // A null reply type accepts a reply of any shape, because only whether the call succeeded
    // matters here.
    GVariant* reply = g_dbus_connection_call_sync(connection, destination.c_str(), path, interface, method, parameters,
        nullptr, G_DBUS_CALL_FLAGS_NONE, call_timeout_ms, nullptr, &error);
    if (reply) {
        g_variant_unref(reply);
        return std::nullopt;
    }
    // A null reply comes with the error set, so its message is copied before the GError is freed.
    std::string const message = error->message;
    g_error_free(error);
    return message;
}

}

BusClient::BusClient(std::string const& address)
    : m_connection(connect_to_bus(address))
{
    // The bus may stop before this connection is closed; that must not end the test.
    g_dbus_connection_set_exit_on_close(m_connection, FALSE);
}

BusClient::~BusClient()
{
    // The connection is closed before this object's reference is dropped.
    g_dbus_connection_close_sync(m_connection, nullptr, nullptr);
    g_object_unref(m_connection);
}

bool BusClient::name_has_owner(std::string const& name)
{
    GVariant* reply = call_bus(m_connection, "NameHasOwner", g_variant_new("(s)", name.c_str()), G_VARIANT_TYPE("(b)"));
    if (!reply)
        return false;
    gboolean owned = FALSE;
    g_variant_get(reply, "(b)", &owned);
    g_variant_unref(reply);
    return owned;
}

std::optional<std::string> BusClient::activate_action(std::string const& destination, std::string const& object_path,
    std::string const& action)
{
    // The two nulls give an empty parameter array and an empty platform-data dictionary, as in the
    // quit example in the header.
    return call_for_error(m_connection, destination, object_path.c_str(), "org.gtk.Actions", "Activate",
        g_variant_new("(sava{sv})", action.c_str(), nullptr, nullptr));
}

std::optional<std::string> BusClient::click_tray_menu_item(std::string const& tray_item, int id)
{
    // The Event arguments are the item id, the event name, an int32 0 as its data and a timestamp
    // of 0.
    return call_for_error(m_connection, tray_item, "/MenuBar", "com.canonical.dbusmenu", "Event",
        g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u));
}

std::optional<std::string> BusClient::provide_tray_activation_token(std::string const& tray_item, std::string const& token)
{
    return call_for_error(m_connection, tray_item, "/StatusNotifierItem", "org.kde.StatusNotifierItem",
        "ProvideXdgActivationToken", g_variant_new("(s)", token.c_str()));
}

std::optional<std::string> BusClient::activate_tray_icon(std::string const& tray_item)
{
    // Activate takes the click's x and y, and both are 0 here.
    return call_for_error(m_connection, tray_item, "/StatusNotifierItem", "org.kde.StatusNotifierItem", "Activate",
        g_variant_new("(ii)", 0, 0));
}

bool BusClient::list_actions(std::string const& destination, std::string const& object_path)
{
    // The "(as)" reply type makes a reply of any other shape count as a failure too. The action
    // names themselves are dropped.
    GVariant* reply = g_dbus_connection_call_sync(m_connection, destination.c_str(), object_path.c_str(), "org.gtk.Actions",
        "List", nullptr, G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE, call_timeout_ms, nullptr, nullptr);
    if (!reply)
        return false;
    g_variant_unref(reply);
    return true;
}

}
