/*
 * Builds and runs a StatusNotifierItem icon on the session bus. start_tray fills a State, picks a
 * bus connection, exports the item and menu objects, claims a per-process bus name, listens for
 * the watcher dropping items and watches the watcher's name. When the watcher appears,
 * register_with_watcher calls RegisterStatusNotifierItem on its current owner. A failed call, or a
 * drop that names this icon, schedules retry_later, whose delay doubles up to the longest retry
 * and resets when a watcher appears. Every GLib callback reaches the same State through a raw
 * pointer, so its destructor stops them all before the connection is released.
 */
#include "tray/tray_icon.h"

#include <algorithm>
#include <atomic>
#include <string_view>

#include <unistd.h>

#include "tray/tray_state.h"

namespace welkinor {

namespace {

// The watcher's well-known name and object path are used for the registration call, the signal
// subscription and the name watch.
constexpr char const* watcher_name = "org.kde.StatusNotifierWatcher";
constexpr char const* watcher_path = "/StatusNotifierWatcher";
// The bus daemon answers at once; this only bounds a bus that hangs.
constexpr int bus_call_limit_ms = 5000;
// D-Bus RequestName flag and reply codes: with this flag the request fails at once instead of
// queuing, and only the primary-owner reply counts as success.
constexpr guint32 request_name_do_not_queue = 4;
constexpr guint32 request_name_primary_owner = 1;

// "org.kde.StatusNotifierItem-PID-N": unique per process and per icon, as the protocol names them.
std::string next_bus_name()
{
    // The counter is pre-incremented, so the first icon gets 1. For example, the second icon of
    // process 4242 is named "org.kde.StatusNotifierItem-4242-2".
    static std::atomic<unsigned> icons { 0 };
    return fmt::format("org.kde.StatusNotifierItem-{}-{}", getpid(), ++icons);
}

// Takes ownership of `error`: its message is copied into the Error before the GError is freed.
Error bus_error(std::string_view what, GError* error)
{
    Error failure = Error::format("the tray icon could not be made: {}: {}", what, error->message);
    g_error_free(error);
    return failure;
}

// Any reply other than primary owner is reported as the name being taken, including the case where
// this connection already owned it.
Result<void> own_name(GDBusConnection* bus, std::string const& name)
{
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "RequestName", g_variant_new("(su)", name.c_str(), request_name_do_not_queue), G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, bus_call_limit_ms, nullptr, &error);
    if (!reply)
        return bus_error(fmt::format("the bus name {}", name), error);
    guint32 outcome = 0;
    g_variant_get(reply, "(u)", &outcome);
    g_variant_unref(reply);
    if (outcome != request_name_primary_owner)
        return Error::format("the tray icon could not be made: the bus name {} is taken", name);
    return {};
}

// A successful reply carries nothing useful and is just dropped. Any failure other than
// cancellation schedules another attempt through retry_later.
void registered_with_watcher(GObject* bus, GAsyncResult* result, gpointer data)
{
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), result, &error);
    if (reply) {
        g_variant_unref(reply);
        return;
    }
    // The icon ended first: `data` is gone with it.
    if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
        g_error_free(error);
        return;
    }
    g_warning("the tray icon could not register with the StatusNotifier watcher (trying again): %s", error->message);
    g_error_free(error);
    static_cast<TrayIcon::State*>(data)->retry_later();
}

// Called once for a watcher already running and again each time one appears or its owner
// changes; `owner` is the watcher's unique name, so the registration reaches that watcher.
void watcher_appeared(GDBusConnection*, char const*, char const* owner, gpointer data)
{
    // Storing the owner's unique name sends later calls to this exact watcher instance. The
    // backoff is reset, so a newly appeared watcher is tried again quickly.
    auto& state = *static_cast<TrayIcon::State*>(data);
    state.watcher_owner = owner;
    state.next_retry = state.timings.first_retry;
    state.register_with_watcher();
}

void watcher_vanished(GDBusConnection*, char const*, gpointer data)
{
    // With the owner cleared, register_with_watcher and retry_later do nothing until a watcher
    // appears again, and any pending retry is dropped.
    auto& state = *static_cast<TrayIcon::State*>(data);
    state.watcher_owner.clear();
    if (state.retry_source) {
        g_source_remove(state.retry_source);
        state.retry_source = 0;
    }
}

// Whether the watcher's item id names this icon: its bus name or the connection's unique name,
// alone or followed by the item's object path.
bool names_this_icon(std::string_view item, TrayIcon::State const& state)
{
    // Empty names are skipped, because every item starts with "". For example, with bus name
    // "...-42-1", the item "...-42-1/StatusNotifierItem" matches, but "...-42-10" does not, since
    // its next character is not '/'.
    char const* unique = g_dbus_connection_get_unique_name(state.bus);
    for (std::string_view const name : { std::string_view(state.bus_name), std::string_view(unique ? unique : "") }) {
        if (!name.empty() && item.starts_with(name) && (item.size() == name.size() || item[name.size()] == '/'))
            return true;
    }
    return false;
}

// The watcher says it dropped an item; when it is this one, it is registered again.
void item_unregistered(GDBusConnection*, char const* sender, char const*, char const*, char const*, GVariant* parameters,
    gpointer data)
{
    auto& state = *static_cast<TrayIcon::State*>(data);
    // The subscription accepts any sender, so only signals from the current watcher owner are
    // acted on.
    if (state.watcher_owner.empty() || state.watcher_owner != sender)
        return;
    char const* item = nullptr;
    g_variant_get(parameters, "(&s)", &item);
    if (names_this_icon(item, state))
        state.retry_later();
}

}

// The State is passed as user data with no destroy notifier, so it must outlive the registration;
// its destructor unregisters both objects.
Result<guint> export_interface(GDBusConnection* bus, char const* path, char const* introspection_xml,
    GDBusInterfaceVTable const& vtable, TrayIcon::State& state)
{
    GError* error = nullptr;
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(introspection_xml, &error);
    if (!node)
        return bus_error("its interface description", error);
    // The connection keeps its own reference to the interface description.
    guint const id = g_dbus_connection_register_object(bus, path, node->interfaces[0], &vtable, &state, nullptr, &error);
    g_dbus_node_info_unref(node);
    if (id == 0)
        return bus_error(fmt::format("the object {}", path), error);
    return id;
}

// Teardown order: first the name watch, the subscription and the retry timer are stopped, so no
// further callbacks start. The pending call is then cancelled, so registered_with_watcher gets
// CANCELLED and leaves `data` untouched. Last come the objects, the name and the connection, which
// the earlier steps still use.
TrayIcon::State::~State()
{
    if (watcher_watch)
        g_bus_unwatch_name(watcher_watch);
    if (dropped_subscription)
        g_dbus_connection_signal_unsubscribe(bus, dropped_subscription);
    if (retry_source)
        g_source_remove(retry_source);
    if (cancellable) {
        g_cancellable_cancel(cancellable);
        g_object_unref(cancellable);
    }
    if (item_registration)
        g_dbus_connection_unregister_object(bus, item_registration);
    if (menu_registration)
        g_dbus_connection_unregister_object(bus, menu_registration);
    if (owns_name) {
        // Nobody waits for the answer: the name goes with the connection at the latest.
        g_dbus_connection_call(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ReleaseName",
            g_variant_new("(s)", bus_name.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
    }
    if (bus)
        g_object_unref(bus);
    if (application)
        g_object_remove_weak_pointer(G_OBJECT(application), reinterpret_cast<gpointer*>(&application));
}

// A pending retry is removed, so a direct call does not register twice. Without a known watcher
// owner, nothing is sent.
void TrayIcon::State::register_with_watcher()
{
    if (retry_source) {
        g_source_remove(retry_source);
        retry_source = 0;
    }
    if (watcher_owner.empty())
        return;
    g_dbus_connection_call(bus, watcher_owner.c_str(), watcher_path, watcher_name, "RegisterStatusNotifierItem",
        g_variant_new("(s)", bus_name.c_str()), nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, bus_call_limit_ms, cancellable,
        registered_with_watcher, this);
}

void TrayIcon::State::retry_later()
{
    // At most one retry is pending at a time. For example, with a first retry of 500 and a longest
    // of 8000 (milliseconds for g_timeout_add), the delays run 500, 1000, 2000, 4000, 8000, 8000.
    if (retry_source || watcher_owner.empty())
        return;
    auto const delay = next_retry;
    next_retry = std::min(next_retry * 2, timings.longest_retry);
    retry_source = g_timeout_add(static_cast<guint>(delay.count()), [](gpointer data) -> gboolean {
        auto& state = *static_cast<TrayIcon::State*>(data);
        // The source ends by returning G_SOURCE_REMOVE, so its id is cleared first. Otherwise
        // register_with_watcher would try to remove a source that is already being removed.
        state.retry_source = 0;
        state.register_with_watcher();
        return G_SOURCE_REMOVE;
    }, this);
}

void TrayIcon::State::trigger(char const* action, std::string const& token) const
{
    // Only "open" hands its token to the sink, even an empty one. The action runs only while the
    // application is alive (the weak pointer clears `application`) and only if it has that action.
    if (token_sink && std::string_view(action) == "open")
        token_sink(token);
    if (application && g_action_group_has_action(G_ACTION_GROUP(application), action))
        g_action_group_activate_action(G_ACTION_GROUP(application), action, nullptr);
}

TrayIcon::TrayIcon(std::unique_ptr<State> state)
    : m_state(std::move(state))
{
}

TrayIcon::TrayIcon(TrayIcon&&) noexcept = default;
TrayIcon& TrayIcon::operator=(TrayIcon&&) noexcept = default;
TrayIcon::~TrayIcon() = default;

std::string const& TrayIcon::bus_name() const
{
    return m_state->bus_name;
}

Result<TrayIcon> start_tray(GApplication* application, std::string icon_name, TrayTimings timings,
    ActivationTokenSink token_sink)
{
    // The weak pointer sets `application` to null if the application is destroyed first. On any
    // early return, the State's destructor undoes only the steps already taken.
    auto state = std::make_unique<TrayIcon::State>();
    state->application = application;
    g_object_add_weak_pointer(G_OBJECT(application), reinterpret_cast<gpointer*>(&state->application));
    state->icon_name = std::move(icon_name);
    state->bus_name = next_bus_name();
    state->cancellable = g_cancellable_new();
    state->timings = timings;
    state->next_retry = timings.first_retry;
    state->token_sink = std::move(token_sink);

    // The application's own connection when it registered on the bus, else the shared one.
    if (GDBusConnection* own = g_application_get_dbus_connection(application)) {
        state->bus = G_DBUS_CONNECTION(g_object_ref(own));
    } else {
        GError* error = nullptr;
        state->bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
        if (!state->bus)
            return bus_error("no session bus", error);
    }

    // The objects first, then the name: whoever sees the name can read them at once.
    state->item_registration = TRY(export_status_notifier_item(*state));
    state->menu_registration = TRY(export_dbus_menu(*state));
    TRY(own_name(state->bus, state->bus_name));
    // Set only after own_name succeeds, so the destructor releases only a name this connection
    // actually holds.
    state->owns_name = true;
    // Subscribing before the name watch starts means an unregistration sent right after the first
    // registration is not missed.
    state->dropped_subscription = g_dbus_connection_signal_subscribe(state->bus, nullptr, watcher_name,
        "StatusNotifierItemUnregistered", watcher_path, nullptr, G_DBUS_SIGNAL_FLAGS_NONE, item_unregistered, state.get(),
        nullptr);
    state->watcher_watch = g_bus_watch_name_on_connection(state->bus, watcher_name, G_BUS_NAME_WATCHER_FLAGS_NONE,
        watcher_appeared, watcher_vanished, state.get(), nullptr);
    return TrayIcon(std::move(state));
}

}
