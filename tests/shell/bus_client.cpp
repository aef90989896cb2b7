#include "bus_client.h"

#include <stdexcept>
#include <string_view>

#include <gio/gio.h>

#include "support/keyring_session.h"

namespace welkinor::testing {

namespace {

constexpr int call_timeout_ms = 5000;
constexpr char const* secret_service_name = "org.freedesktop.secrets";

// Calls the bus daemon itself; the reply or null.
GVariant* call_bus(GDBusConnection* connection, char const* method, GVariant* parameters, GVariantType const* reply)
{
    return g_dbus_connection_call_sync(connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        method, parameters, reply, G_DBUS_CALL_FLAGS_NONE, call_timeout_ms, nullptr, nullptr);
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

std::optional<std::string> BusClient::unique_name_of(pid_t pid)
{
    GVariant* names = call_bus(m_connection, "ListNames", nullptr, G_VARIANT_TYPE("(as)"));
    if (!names)
        return std::nullopt;
    std::optional<std::string> found;
    GVariantIter* iter = nullptr;
    g_variant_get(names, "(as)", &iter);
    char const* name = nullptr;
    while (!found && g_variant_iter_next(iter, "&s", &name)) {
        if (name[0] != ':')
            continue;
        GVariant* reply = call_bus(m_connection, "GetConnectionUnixProcessID", g_variant_new("(s)", name), G_VARIANT_TYPE("(u)"));
        if (!reply)
            continue;
        guint32 owner = 0;
        g_variant_get(reply, "(u)", &owner);
        g_variant_unref(reply);
        if (static_cast<pid_t>(owner) == pid)
            found = name;
    }
    g_variant_iter_free(iter);
    g_variant_unref(names);
    return found;
}

std::optional<std::string> BusClient::activate_action(std::string const& destination, std::string const& object_path,
    std::string const& action)
{
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(m_connection, destination.c_str(), object_path.c_str(), "org.gtk.Actions",
        "Activate", g_variant_new("(sava{sv})", action.c_str(), nullptr, nullptr), nullptr, G_DBUS_CALL_FLAGS_NONE,
        call_timeout_ms, nullptr, &error);
    if (reply) {
        g_variant_unref(reply);
        return std::nullopt;
    }
    std::string const message = error->message;
    g_error_free(error);
    return message;
}

bool BusClient::list_actions(std::string const& destination, std::string const& object_path)
{
    GVariant* reply = g_dbus_connection_call_sync(m_connection, destination.c_str(), object_path.c_str(), "org.gtk.Actions",
        "List", nullptr, G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE, call_timeout_ms, nullptr, nullptr);
    if (!reply)
        return false;
    g_variant_unref(reply);
    return true;
}

SilentSecretService::SilentSecretService(std::string const& bus_address)
    : m_bus(bus_address)
{
    GVariant* reply = call_bus(m_bus.connection(), "RequestName",
        g_variant_new("(su)", secret_service_name, G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE), G_VARIANT_TYPE("(u)"));
    guint32 result = 0;
    if (reply) {
        g_variant_get(reply, "(u)", &result);
        g_variant_unref(reply);
    }
    if (result != 1) // DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER
        throw std::runtime_error("could not own the Secret Service name on the test bus");
    // The filter runs on GDBus's own worker thread, before any handling: a call dropped here is
    // never answered, not even with an error.
    m_filter = g_dbus_connection_add_filter(m_bus.connection(),
        [](GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer data) -> GDBusMessage* {
            if (!incoming || g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_METHOD_CALL)
                return message;
            static_cast<SilentSecretService*>(data)->m_calls.fetch_add(1);
            g_object_unref(message);
            return nullptr;
        },
        this, nullptr);
}

SilentSecretService::~SilentSecretService()
{
    g_dbus_connection_remove_filter(m_bus.connection(), m_filter);
}

}
