#pragma once

// The tray icon's peers on a private session bus, each on a connection of its own as separate
// programs would be: a panel-side client that calls the icon's objects, a StatusNotifier watcher
// that records who registered with it, and an application with "open" and "quit" actions that
// counts their activations. Everything runs on the main context, which the waits pump.

#include <functional>
#include <map>
#include <string>
#include <variant>
#include <vector>

#include <gio/gio.h>

namespace welkinor::testing {

// Pumps the main context until `done` holds or the deadline passes; returns whether it held.
bool pump_until(std::function<bool()> const& done);

// A reply, or the D-Bus error's name and text.
struct CallError {
    std::string name;
    std::string message;
};
using CallOutcome = std::variant<GVariant*, CallError>;

class BusPeer {
public:
    // A connection of its own to the bus at `address`, the test session's when empty.
    explicit BusPeer(std::string const& address = {});
    ~BusPeer();
    BusPeer(BusPeer const&) = delete;
    BusPeer& operator=(BusPeer const&) = delete;

    GDBusConnection* connection() const { return m_connection; }
    std::string unique_name() const { return g_dbus_connection_get_unique_name(m_connection); }

    // Calls and waits for the answer while pumping the main context (the icon answers there).
    // A reply is the caller's to unref. Throws when no answer comes.
    CallOutcome call(std::string const& destination, char const* path, char const* interface, char const* method,
        GVariant* arguments);
    // Calls that must succeed: the reply, or the test fails with the error.
    GVariant* call_ok(std::string const& destination, char const* path, char const* interface, char const* method,
        GVariant* arguments);
    bool name_has_owner(std::string const& name);

private:
    GDBusConnection* m_connection;
};

// Whether the watcher answers the registrations it records.
enum class WatcherAnswers {
    Yes,
    // A hung watcher: each call waits until the watcher goes.
    Never,
};

struct WatcherOptions {
    WatcherAnswers answers { WatcherAnswers::Yes };
    // The first this many registrations are refused with UnknownObject, as a watcher that owns
    // its name before its object exists answers them.
    int refused_first { 0 };
    // The bus to serve on; the test session's when empty.
    std::string bus_address {};
};

// org.kde.StatusNotifierWatcher on its own connection for as long as it lives.
class TestWatcher {
public:
    explicit TestWatcher(WatcherAnswers answers = WatcherAnswers::Yes);
    explicit TestWatcher(WatcherOptions options);
    ~TestWatcher();
    TestWatcher(TestWatcher const&) = delete;
    TestWatcher& operator=(TestWatcher const&) = delete;

    struct Registration {
        std::string sender;
        std::string service;
    };
    std::vector<Registration> const& registrations() const { return m_registrations; }
    // The registrations answered with success.
    int accepted() const { return m_accepted; }
    // Drops `item` as a watcher does when a host lets it go: StatusNotifierItemUnregistered.
    void drop(std::string const& item);

private:
    static void method_call(GDBusConnection*, char const* sender, char const*, char const*, char const* method,
        GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data);

    BusPeer m_peer;
    WatcherOptions m_options;
    int m_accepted { 0 };
    guint m_registration { 0 };
    std::vector<Registration> m_registrations;
    std::vector<GDBusMethodInvocation*> m_unanswered;
};

// A GApplication with the actions the icon triggers, counting how often each ran.
class CountingApplication {
public:
    CountingApplication();
    ~CountingApplication();
    CountingApplication(CountingApplication const&) = delete;
    CountingApplication& operator=(CountingApplication const&) = delete;

    GApplication* get() const { return m_application; }
    int activations(std::string const& action) const;
    int total_activations() const;
    // Drops the application, as when it ends before its icon.
    void release();

private:
    GApplication* m_application;
    using Counts = std::map<std::string, int>;
    Counts m_activations;
};

// The session the tests run in: a private bus from KeyringSessionEnvironment.
std::string const& test_bus_address();

}
