#pragma once

// A test's own connection to a private session bus: what the program under test registered
// there, its application actions, and a Secret Service owner that never answers.

#include <atomic>
#include <optional>
#include <string>

#include <sys/types.h>

typedef struct _GDBusConnection GDBusConnection;

namespace welkinor::testing {

class BusClient {
public:
    // Connects to the bus at `address`. Throws when that fails.
    explicit BusClient(std::string const& address);
    ~BusClient();
    BusClient(BusClient const&) = delete;
    BusClient& operator=(BusClient const&) = delete;

    bool name_has_owner(std::string const& name);
    // The unique name of the connection that process `pid` holds, if any.
    std::optional<std::string> unique_name_of(pid_t pid);
    // org.gtk.Actions.Activate on the GApplication at `destination`, as
    // `gdbus call ... --method org.gtk.Actions.Activate quit [] {}` does. Returns the error text.
    std::optional<std::string> activate_action(std::string const& destination, std::string const& object_path,
        std::string const& action);
    // org.gtk.Actions.List: a round trip through the application's main loop.
    bool list_actions(std::string const& destination, std::string const& object_path);

    GDBusConnection* connection() const { return m_connection; }

private:
    GDBusConnection* m_connection;
};

// Owns org.freedesktop.secrets and lets every call to it wait for ever, like a keyring daemon
// that hangs. Counts the calls it swallowed.
class SilentSecretService {
public:
    explicit SilentSecretService(std::string const& bus_address);
    ~SilentSecretService();
    SilentSecretService(SilentSecretService const&) = delete;
    SilentSecretService& operator=(SilentSecretService const&) = delete;

    int calls_swallowed() const { return m_calls.load(); }

private:
    BusClient m_bus;
    unsigned m_filter { 0 };
    std::atomic<int> m_calls { 0 };
};

}
