/*
 * Builds the tray tests' peers on the test session bus, all served on the default main context.
 * BusPeer makes an asynchronous call and pumps that context until the callback stores a reply or a
 * D-Bus error. TestWatcher exports a watcher object on its own BusPeer connection and only then
 * requests the watcher's well-known name; each registration is recorded and then refused, held
 * unanswered or accepted as its options say. CountingApplication registers a GApplication whose
 * "open" and "quit" actions add to a count per action name, and release() drops the application
 * early.
 */
#include "tray/tray_peers.h"

#include <stdexcept>
#include <utility>

#include <gtest/gtest.h>

#include "support/keyring_session.h"
#include "support/wait_until.h"

namespace welkinor::testing {

namespace {

// Only the registration method and the unregistered signal, the two parts of a watcher these tests
// use.
constexpr char const* watcher_xml = R"xml(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem">
      <arg name="service" type="s" direction="in"/>
    </method>
    <signal name="StatusNotifierItemUnregistered">
      <arg name="service" type="s"/>
    </signal>
  </interface>
</node>)xml";

// Lives on BusPeer::call's stack and is filled in by call_finished; the outcome starts as an empty
// error.
struct PendingCall {
    bool done { false };
    CallOutcome outcome { CallError {} };
};

void call_finished(GObject* connection, GAsyncResult* result, gpointer data)
{
    auto& pending = *static_cast<PendingCall*>(data);
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(connection), result, &error);
    if (reply) {
        pending.outcome = reply;
    } else {
        // The remote error's name is read before stripping, which removes it from the message; for
        // an error with no remote name, such as a local timeout, the name stays empty.
        char* remote = g_dbus_error_get_remote_error(error);
        g_dbus_error_strip_remote_error(error);
        pending.outcome = CallError { remote ? remote : "", error->message };
        g_free(remote);
        g_error_free(error);
    }
    pending.done = true;
}

}

bool pump_until(std::function<bool()> const& done)
{
    // The iteration does not block, so wait_until keeps checking its deadline between events.
    return wait_until(done, std::chrono::seconds(10), [] { g_main_context_iteration(nullptr, FALSE); });
}

std::string const& test_bus_address()
{
    return KeyringSessionEnvironment::session().bus_address();
}

// An empty address means the test session's bus.
BusPeer::BusPeer(std::string const& address)
    : m_connection(connect_to_bus(address.empty() ? test_bus_address() : address))
{
}

BusPeer::~BusPeer()
{
    // Closing before unreffing makes the bus see the peer leave at once, which releases any names
    // it owned.
    g_dbus_connection_close_sync(m_connection, nullptr, nullptr);
    g_object_unref(m_connection);
}

CallOutcome BusPeer::call(std::string const& destination, char const* path, char const* interface, char const* method,
    GVariant* arguments)
{
    // The callback writes through a pointer to this stack object, so the wait below must not
    // return before the callback has run.
    PendingCall pending;
    g_dbus_connection_call(m_connection, destination.c_str(), path, interface, method, arguments, nullptr,
        G_DBUS_CALL_FLAGS_NO_AUTO_START, 5000, nullptr, call_finished, &pending);
    // The call's own time limit ends it; the callback always comes.
    wait_until([&] { return pending.done; }, std::chrono::seconds(30), [] { g_main_context_iteration(nullptr, TRUE); });
    if (!pending.done)
        throw std::runtime_error("the bus call never ended");
    return pending.outcome;
}

GVariant* BusPeer::call_ok(std::string const& destination, char const* path, char const* interface, char const* method,
    GVariant* arguments)
{
    auto outcome = call(destination, path, interface, method, arguments);
    // A D-Bus error becomes an exception naming the method, the error's name and its message.
    if (auto const* error = std::get_if<CallError>(&outcome))
        throw std::runtime_error(std::string(method) + " failed: " + error->name + ": " + error->message);
    return std::get<GVariant*>(outcome);
}

bool BusPeer::name_has_owner(std::string const& name)
{
    // The bus daemon itself answers whether any connection owns the name.
    GVariant* reply = call_ok("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
        g_variant_new("(s)", name.c_str()));
    gboolean owned = FALSE;
    g_variant_get(reply, "(b)", &owned);
    g_variant_unref(reply);
    return owned;
}

TestWatcher::TestWatcher(WatcherAnswers answers)
    : TestWatcher(WatcherOptions { .answers = answers })
{
}

TestWatcher::TestWatcher(WatcherOptions options)
    : m_peer(options.bus_address)
    , m_options(std::move(options))
{
    GError* error = nullptr;
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(watcher_xml, &error);
    // The vtable is static because the registration keeps a pointer to it; only method calls are
    // handled.
    static GDBusInterfaceVTable const vtable { method_call, nullptr, nullptr, {} };
    // `this` is the handler's data, so the watcher must stay where it is while registered; copying
    // is deleted.
    m_registration = g_dbus_connection_register_object(m_peer.connection(), "/StatusNotifierWatcher", node->interfaces[0],
        &vtable, this, nullptr, &error);
    g_dbus_node_info_unref(node);
    if (m_registration == 0)
        throw std::runtime_error(error->message);
    // The object is exported before the name is requested, so a registration sent to the name
    // always finds the object, unlike a watcher set up with refused_first.
    GVariant* reply = m_peer.call_ok("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 4u));
    guint32 outcome = 0;
    g_variant_get(reply, "(u)", &outcome);
    g_variant_unref(reply);
    // Anything but becoming the primary owner throws, so two watchers never share the name.
    if (outcome != 1)
        throw std::runtime_error("could not own org.kde.StatusNotifierWatcher");
}

TestWatcher::~TestWatcher()
{
    // Held registrations get an error now, so the icon is not left waiting for its call to time
    // out.
    for (auto* invocation : m_unanswered)
        g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.Failed", "the watcher went away");
    // Unregistered before the members are destroyed; the peer's destructor then closes the
    // connection and the name goes with it.
    g_dbus_connection_unregister_object(m_peer.connection(), m_registration);
}

void TestWatcher::method_call(GDBusConnection*, char const* sender, char const*, char const*, char const*,
    GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data)
{
    // The interface has one method, so the method name is not checked.
    auto& watcher = *static_cast<TestWatcher*>(data);
    char const* service = nullptr;
    g_variant_get(parameters, "(&s)", &service);
    // Every call is recorded before it is answered, refused ones included, so registrations counts
    // all attempts.
    watcher.m_registrations.push_back({ sender, service });
    // With refused_first 3, calls 1 to 3 get UnknownObject and call 4 goes on to the other
    // branches.
    if (static_cast<int>(watcher.m_registrations.size()) <= watcher.m_options.refused_first) {
        g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownObject",
            "No such object path '/StatusNotifierWatcher'");
    } else if (watcher.m_options.answers == WatcherAnswers::Never) {
        // The invocation is kept without a reply until the destructor answers it.
        watcher.m_unanswered.push_back(invocation);
    } else {
        ++watcher.m_accepted;
        g_dbus_method_invocation_return_value(invocation, nullptr);
    }
}

void TestWatcher::drop(std::string const& item)
{
    // A null destination broadcasts the signal, so the icon receives it like any listener.
    g_dbus_connection_emit_signal(m_peer.connection(), nullptr, "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher",
        "StatusNotifierItemUnregistered", g_variant_new("(s)", item.c_str()), nullptr);
    // Flushing sends the signal before drop returns, so the test's pumping sees the icon react.
    g_dbus_connection_flush_sync(m_peer.connection(), nullptr, nullptr);
}

CountingApplication::CountingApplication()
    : m_application(g_application_new("com.bramblight.welkinor.TrayTest", G_APPLICATION_NON_UNIQUE))
{
    for (char const* name : { "open", "quit" }) {
        GSimpleAction* action = g_simple_action_new(name, nullptr);
        // The unary plus turns the capture-less lambda into the plain function pointer G_CALLBACK
        // needs; the count is kept under the action's own name.
        g_signal_connect(action, "activate", G_CALLBACK(+[](GSimpleAction* ran, GVariant*, gpointer data) {
            auto& counts = *static_cast<Counts*>(data);
            ++counts[g_action_get_name(G_ACTION(ran))];
        }),
            &m_activations);
        g_action_map_add_action(G_ACTION_MAP(m_application), G_ACTION(action));
        // The action map holds its own reference, so this one can go.
        g_object_unref(action);
    }
    GError* error = nullptr;
    // Registering gives the application its bus connection, which the icon and the tests use.
    if (!g_application_register(m_application, nullptr, &error))
        throw std::runtime_error(error->message);
}

CountingApplication::~CountingApplication()
{
    // release() is safe to repeat, so a test that released early does not unref twice.
    release();
}

int CountingApplication::activations(std::string const& action) const
{
    auto const found = m_activations.find(action);
    // An action that never ran counts as 0 and is not added to the map.
    return found == m_activations.end() ? 0 : found->second;
}

int CountingApplication::total_activations() const
{
    int total = 0;
    for (auto const& [name, count] : m_activations)
        total += count;
    return total;
}

void CountingApplication::release()
{
    if (m_application)
        g_object_unref(m_application);
    // Cleared after the unref, so get() returns null afterwards and further releases do nothing.
    m_application = nullptr;
}

}
