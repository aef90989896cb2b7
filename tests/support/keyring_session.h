#pragma once

// A private keyring for tests: its own session bus and gnome-keyring-daemon, with HOME and the
// XDG folders in a temp folder, so tests never touch the person's keyring and nothing can ever
// wait on a prompt.
//
// GDBus keeps one session-bus connection per process, so one test binary gets one session: register
// a KeyringSessionEnvironment once, at namespace scope, and use per-test service names inside it.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <sys/types.h>

#include "support/temp_dir.h"

typedef struct _GDBusConnection GDBusConnection;

namespace welkinor::testing {

enum class KeyringDaemon {
    // gnome-keyring-daemon runs with an unlocked login keyring as its default collection.
    Unlocked,
    // gnome-keyring-daemon runs without any keyring: storing needs a prompt, which cannot be shown.
    WithoutKeyring,
    // Only the bus: nobody owns the Secret Service name, and the bus starts no one.
    Absent,
};

// What a program printed on its standard output and how it ended.
struct ToolRun {
    int exit_code = -1;
    std::string output;
};

// Runs `argv` (the program is looked up on PATH) in this process's environment, with `input` on
// its standard input. Throws when the program cannot be started.
ToolRun run_tool(std::vector<std::string> const& argv, std::string_view input = {});

// Starts `argv` (looked up on PATH) with the given standard streams; `environment` ("NAME=value"
// items) replaces this process's environment when given. Throws when it cannot be started.
pid_t spawn_program(std::vector<std::string> argv, std::vector<std::string>* environment, int in, int out, int err);

// A private connection to the bus at `address`, apart from GLib's shared session-bus connection.
// Throws when it cannot be made.
GDBusConnection* connect_to_bus(std::string const& address);

// What `secret-tool lookup` finds for the entry of the service, or nothing when it finds none.
std::optional<std::string> secret_tool_lookup(std::string const& service, std::string const& entry);

class KeyringSession {
public:
    // Starts the bus and, unless Absent, the keyring daemon, and waits until the Secret Service
    // answers. Throws std::runtime_error when that does not happen.
    explicit KeyringSession(KeyringDaemon daemon);
    // Stops the daemons, by their pids.
    ~KeyringSession();
    KeyringSession(KeyringSession const&) = delete;
    KeyringSession& operator=(KeyringSession const&) = delete;

    std::string const& bus_address() const { return m_bus_address; }
    std::filesystem::path const& home() const { return m_home; }

    // The variables that point a process at this session: the bus, HOME and the XDG folders.
    std::vector<std::pair<std::string, std::string>> environment() const;

private:
    void start_bus();
    void start_keyring(KeyringDaemon daemon);

    TempDir m_root;
    std::filesystem::path m_home;
    std::filesystem::path m_runtime;
    std::string m_bus_address;
    pid_t m_bus_pid = -1;
    pid_t m_keyring_pid = -1;
};

// Locks the session's default keyring ("Login") while it lives, and unlocks it again when it goes.
// Locking is the Secret Service's own Lock call and unlocking is gnome-keyring's master-password
// call with the session's password: neither asks for a prompt. Only for KeyringDaemon::Unlocked.
// Throws std::runtime_error when the keyring cannot be locked.
class LockedKeyring {
public:
    explicit LockedKeyring(KeyringSession const& session);
    ~LockedKeyring();
    LockedKeyring(LockedKeyring const&) = delete;
    LockedKeyring& operator=(LockedKeyring const&) = delete;

    // The name the keyring shows to people.
    std::string const& label() const { return m_label; }

private:
    std::string m_bus_address;
    std::string m_collection;
    std::string m_label;
};

// Starts a KeyringSession before the first test and points this process at it (DBUS_SESSION_BUS_ADDRESS,
// HOME, XDG_*; DISPLAY and WAYLAND_DISPLAY removed), before anything in it uses D-Bus.
class KeyringSessionEnvironment : public ::testing::Environment {
public:
    explicit KeyringSessionEnvironment(KeyringDaemon daemon);
    void SetUp() override;
    void TearDown() override;

    // The running session; only between SetUp and TearDown.
    static KeyringSession& session();

private:
    KeyringDaemon m_daemon;
};

// A service name that no other test uses: the test's own full name and the process id.
std::string per_test_service_name();

}
