/*
 * Sets up a private D-Bus session with GNOME Keyring for tests. KeyringSession writes a bus
 * configuration under m_root, starts dbus-daemon and reads its address, then may start
 * gnome-keyring-daemon with a private home and runtime folder and wait until the Secret Service
 * answers. KeyringSessionEnvironment holds one session for the whole test program and exports its
 * variables into the process environment. LockedKeyring locks the default collection over the bus
 * and unlocks it again with the same fixed password. run_tool and secret_tool_lookup run
 * command-line tools through pipes.
 */
#include "support/keyring_session.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>

#include <fcntl.h>
#include <fmt/format.h>
#include <gio/gio.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/wait_until.h"

extern char** environ;

namespace welkinor::testing {

namespace {

using namespace std::chrono_literals;

// Given to the daemon's --unlock on stdin and later to UnlockWithMasterPassword, so the two must
// be the same value.
constexpr std::string_view keyring_password = "welkinor-test-keyring";

[[noreturn]] void fail(std::string const& what)
{
    throw std::runtime_error(what);
}

class Fd {
public:
    // -1 means no descriptor; close() may be called any number of times.
    explicit Fd(int fd = -1)
        : m_fd(fd)
    {
    }
    ~Fd() { close(); }
    Fd(Fd const&) = delete;
    Fd& operator=(Fd const&) = delete;
    int get() const { return m_fd; }
    void close()
    {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = -1;
    }

private:
    int m_fd;
};

struct Pipe {
    Pipe()
    {
        int fds[2];
        // Both ends are close-on-exec so they reach children only where dup2'd onto 0, 1 or 2, and
        // dup2 clears that flag on its copy.
        if (pipe2(fds, O_CLOEXEC) != 0)
            fail(fmt::format("pipe: {}", std::strerror(errno)));
        // Fd can be neither copied nor moved, so Pipe holds each end through a unique_ptr.
        read_end = std::make_unique<Fd>(fds[0]);
        write_end = std::make_unique<Fd>(fds[1]);
    }
    std::unique_ptr<Fd> read_end;
    std::unique_ptr<Fd> write_end;
};

Fd open_file(std::filesystem::path const& path, int flags)
{
    // The 0600 mode is used only when O_CREAT makes the file.
    int fd = ::open(path.c_str(), flags | O_CLOEXEC, 0600);
    if (fd < 0)
        fail(fmt::format("open {}: {}", path.string(), std::strerror(errno)));
    return Fd(fd);
}

// The pointers point into the strings' own buffers, so `strings` must outlive them unchanged; the
// trailing nullptr ends the list as exec expects.
std::vector<char*> c_strings(std::vector<std::string>& strings)
{
    std::vector<char*> pointers;
    for (auto& string : strings)
        pointers.push_back(string.data());
    pointers.push_back(nullptr);
    return pointers;
}

void write_all(int fd, std::string_view data)
{
    while (!data.empty()) {
        auto const written = ::write(fd, data.data(), data.size());
        if (written < 0 && errno == EINTR)
            continue;
        if (written < 0)
            fail(fmt::format("write to child: {}", std::strerror(errno)));
        // write may take only part of the data; the rest is sent on the next pass.
        data.remove_prefix(static_cast<std::size_t>(written));
    }
}

std::string read_all(int fd)
{
    std::string data;
    char buffer[4096];
    while (true) {
        auto const got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        // End of stream and read errors both end the data.
        if (got <= 0)
            return data;
        data.append(buffer, static_cast<std::size_t>(got));
    }
}

// The first line a daemon prints, waiting at most `limit` for it.
std::string read_line(int fd, std::chrono::milliseconds limit)
{
    std::string line;
    // One deadline for the whole line, so several partial reads share the same budget.
    auto const end = std::chrono::steady_clock::now() + limit;
    while (line.find('\n') == std::string::npos) {
        auto const left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        pollfd ready { fd, POLLIN, 0 };
        if (left.count() <= 0 || poll(&ready, 1, static_cast<int>(left.count())) <= 0)
            fail("the daemon printed no line in time");
        char buffer[256];
        auto const got = ::read(fd, buffer, sizeof buffer);
        if (got <= 0)
            fail("the daemon closed its output before printing a line");
        line.append(buffer, static_cast<std::size_t>(got));
    }
    // Bytes after the first newline are dropped.
    return line.substr(0, line.find('\n'));
}

int wait_exit_code(pid_t pid)
{
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            return -1;
    }
    // -1 covers both a failed waitpid and a child ended by a signal.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void stop(pid_t& pid)
{
    if (pid <= 0)
        return;
    // SIGTERM first, then polling up to 5 s, then SIGKILL with a blocking wait; pid becomes -1, so
    // a second stop does nothing.
    kill(pid, SIGTERM);
    bool const ended = wait_until([&] { return waitpid(pid, nullptr, WNOHANG) == pid; }, 5s);
    if (!ended) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    pid = -1;
}

// Whether the Secret Service on the bus is ready for `daemon`'s tests: with an unlocked keyring,
// its default collection exists; otherwise somebody owns the name.
bool secret_service_ready(GDBusConnection* bus, KeyringDaemon daemon)
{
    GError* error = nullptr;
    GVariant* reply = nullptr;
    bool ready = false;
    // An unlocked daemon is ready only once ReadAlias names a real default collection ("/" means
    // none); otherwise owning the name is enough. Each call has a 2 s timeout and errors count as
    // not ready.
    if (daemon == KeyringDaemon::Unlocked) {
        reply = g_dbus_connection_call_sync(bus, "org.freedesktop.secrets", "/org/freedesktop/secrets",
            "org.freedesktop.Secret.Service", "ReadAlias", g_variant_new("(s)", "default"), G_VARIANT_TYPE("(o)"),
            G_DBUS_CALL_FLAGS_NO_AUTO_START, 2000, nullptr, &error);
        if (reply) {
            char const* path = nullptr;
            g_variant_get(reply, "(&o)", &path);
            ready = std::string_view(path) != "/";
        }
    } else {
        reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
            "NameHasOwner", g_variant_new("(s)", "org.freedesktop.secrets"), G_VARIANT_TYPE("(b)"),
            G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, &error);
        if (reply) {
            gboolean owned = FALSE;
            g_variant_get(reply, "(b)", &owned);
            ready = owned;
        }
    }
    if (reply)
        g_variant_unref(reply);
    if (error)
        g_error_free(error);
    return ready;
}

// The one session of the test program, created in SetUp and destroyed in TearDown.
std::unique_ptr<KeyringSession> running_session;

constexpr char const* secret_service_name = "org.freedesktop.secrets";
constexpr char const* secret_service_path = "/org/freedesktop/secrets";

// A private bus connection for one test helper call, closed when it goes.
class TestBus {
public:
    explicit TestBus(std::string const& address)
        : m_bus(connect_to_bus(address))
    {
    }
    ~TestBus()
    {
        g_dbus_connection_close_sync(m_bus, nullptr, nullptr);
        g_object_unref(m_bus);
    }
    TestBus(TestBus const&) = delete;
    TestBus& operator=(TestBus const&) = delete;

    // Calls the method and hands back its reply (to be unreffed), or throws with D-Bus's text.
    GVariant* call(char const* path, char const* interface, char const* method, GVariant* arguments,
        GVariantType const* reply_type)
    {
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_sync(m_bus, secret_service_name, path, interface, method, arguments,
            reply_type, G_DBUS_CALL_FLAGS_NO_AUTO_START, 5000, nullptr, &error);
        if (!reply) {
            // The text is copied before the error that owns it is freed.
            std::string const message = error->message;
            g_error_free(error);
            fail(fmt::format("{}.{} failed: {}", interface, method, message));
        }
        return reply;
    }

    // A string or boolean property of the collection.
    GVariant* collection_property(std::string const& collection, char const* name)
    {
        GVariant* reply = call(collection.c_str(), "org.freedesktop.DBus.Properties", "Get",
            g_variant_new("(ss)", "org.freedesktop.Secret.Collection", name), G_VARIANT_TYPE("(v)"));
        GVariant* value = nullptr;
        // Unwraps the "(v)" reply; the caller owns and unrefs the returned inner value.
        g_variant_get(reply, "(v)", &value);
        g_variant_unref(reply);
        return value;
    }

    bool collection_locked(std::string const& collection)
    {
        GVariant* value = collection_property(collection, "Locked");
        bool const locked = g_variant_get_boolean(value);
        g_variant_unref(value);
        return locked;
    }

private:
    GDBusConnection* m_bus;
};

}

pid_t spawn_program(std::vector<std::string> argv, std::vector<std::string>* environment, int in, int out, int err)
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The given descriptors become the child's stdin, stdout and stderr.
    posix_spawn_file_actions_adddup2(&actions, in, STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err, STDERR_FILENO);
    auto arguments = c_strings(argv);
    std::vector<char*> variables;
    if (environment)
        variables = c_strings(*environment);
    pid_t pid = -1;
    // posix_spawnp searches PATH for argv[0]; a null environment passes this process's environ
    // unchanged, and the error comes back as status, not errno.
    int const status = posix_spawnp(&pid, argv[0].c_str(), &actions, nullptr, arguments.data(),
        environment ? variables.data() : environ);
    posix_spawn_file_actions_destroy(&actions);
    if (status != 0)
        fail(fmt::format("could not start {}: {}", argv[0], std::strerror(status)));
    return pid;
}

GDBusConnection* connect_to_bus(std::string const& address)
{
    GError* error = nullptr;
    // Authenticates as a client and registers on the bus, so calls can name destinations.
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(address.c_str(),
        static_cast<GDBusConnectionFlags>(
            G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (!bus) {
        std::string const message = error->message;
        g_error_free(error);
        fail("could not connect to the test bus: " + message);
    }
    return bus;
}

ToolRun run_tool(std::vector<std::string> const& argv, std::string_view input)
{
    Pipe in;
    Pipe out;
    Fd const null_err = open_file("/dev/null", O_WRONLY);
    pid_t const pid = spawn_program(argv, nullptr, in.read_end->get(), out.write_end->get(), null_err.get());
    // Closing the parent's copies of the child's ends lets read_all see end of stream when the
    // tool exits.
    in.read_end->close();
    out.write_end->close();
    write_all(in.write_end->get(), input);
    // All input is written and stdin closed before any output is read.
    in.write_end->close();
    ToolRun run;
    run.output = read_all(out.read_end->get());
    run.exit_code = wait_exit_code(pid);
    return run;
}

std::optional<std::string> secret_tool_lookup(std::string const& service, std::string const& entry)
{
    auto const run = run_tool({ "secret-tool", "lookup", "service", service, "account", entry });
    // Any nonzero exit, "not found" included, gives nullopt.
    if (run.exit_code != 0)
        return std::nullopt;
    return run.output;
}

KeyringSession::KeyringSession(KeyringDaemon daemon)
    : m_home(m_root / "home")
    , m_runtime(m_root / "run")
{
    std::filesystem::create_directories(m_home);
    std::filesystem::create_directories(m_runtime);
    // The runtime folder is owner-only, 0700.
    std::filesystem::permissions(m_runtime, std::filesystem::perms::owner_all);
    try {
        start_bus();
        if (daemon != KeyringDaemon::Absent)
            start_keyring(daemon);
    } catch (...) {
        stop(m_keyring_pid);
        stop(m_bus_pid);
        throw;
    }
}

KeyringSession::~KeyringSession()
{
    // The keyring is stopped before the bus it is connected to.
    stop(m_keyring_pid);
    stop(m_bus_pid);
}

std::vector<std::pair<std::string, std::string>> KeyringSession::environment() const
{
    // The same variables go to the keyring daemon and, through SetUp, into the test process.
    return {
        { "DBUS_SESSION_BUS_ADDRESS", m_bus_address },
        { "HOME", m_home.string() },
        { "XDG_RUNTIME_DIR", m_runtime.string() },
        { "XDG_DATA_HOME", (m_home / ".local/share").string() },
        { "XDG_CONFIG_HOME", (m_home / ".config").string() },
        { "XDG_CACHE_HOME", (m_home / ".cache").string() },
    };
}

void KeyringSession::start_bus()
{
    // No service directories: the bus activates nothing, so no keyring or prompter can appear on
    // it other than the daemon started here.
    auto const config = m_root / "bus.conf";
    // No service directories: the bus activates nothing, so no keyring or prompter can appear on
    // it other than the daemon started here. It listens on a socket in the runtime folder, and the
    // policy allows every send and name.
    std::ofstream(config) << fmt::format(R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir={}</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)",
        m_runtime.string());

    Pipe address;
    Fd const null_in = open_file("/dev/null", O_RDONLY);
    Fd const log = open_file(m_root / "dbus-daemon.log", O_WRONLY | O_CREAT | O_TRUNC);
    // --print-address=1 writes the address to the pipe on stdout; stderr goes to the log.
    m_bus_pid = spawn_program({ "dbus-daemon", "--config-file=" + config.string(), "--nofork", "--nopidfile", "--print-address=1" },
        nullptr, null_in.get(), address.write_end->get(), log.get());
    // With the parent's write end closed, a daemon that dies before printing gives read_line end
    // of stream rather than a timeout.
    address.write_end->close();
    m_bus_address = read_line(address.read_end->get(), 10s);
}

void KeyringSession::start_keyring(KeyringDaemon daemon)
{
    std::vector<std::string> variables;
    // Only PATH and the session variables reach the daemon; nothing else of this process's
    // environment is passed.
    if (char const* path = std::getenv("PATH"))
        variables.push_back(fmt::format("PATH={}", path));
    for (auto const& [name, value] : environment())
        variables.push_back(fmt::format("{}={}", name, value));

    std::vector<std::string> argv { "gnome-keyring-daemon", "--foreground", "--components=secrets" };
    if (daemon == KeyringDaemon::Unlocked)
        argv.push_back("--unlock");
    Pipe password;
    Fd const log = open_file(m_root / "gnome-keyring.log", O_WRONLY | O_CREAT | O_TRUNC);
    m_keyring_pid = spawn_program(argv, &variables, password.read_end->get(), log.get(), log.get());
    password.read_end->close();
    if (daemon == KeyringDaemon::Unlocked)
        write_all(password.write_end->get(), keyring_password);
    password.write_end->close();

    GDBusConnection* bus = connect_to_bus(m_bus_address);
    // Readiness is polled for up to 10 s on a short-lived connection of its own.
    bool const ready = wait_until([&] { return secret_service_ready(bus, daemon); }, 10s);
    g_dbus_connection_close_sync(bus, nullptr, nullptr);
    g_object_unref(bus);
    if (!ready)
        fail("gnome-keyring-daemon did not come up on the test bus");
}

LockedKeyring::LockedKeyring(KeyringSession const& session)
    : m_bus_address(session.bus_address())
{
    TestBus bus(m_bus_address);
    // The collection behind the "default" alias is the one locked and unlocked again.
    GVariant* alias = bus.call(secret_service_path, "org.freedesktop.Secret.Service", "ReadAlias",
        g_variant_new("(s)", "default"), G_VARIANT_TYPE("(o)"));
    char const* path = nullptr;
    g_variant_get(alias, "(&o)", &path);
    m_collection = path;
    g_variant_unref(alias);
    if (m_collection == "/")
        fail("the keyring daemon has no default keyring to lock");

    GVariant* label = bus.collection_property(m_collection, "Label");
    m_label = g_variant_get_string(label, nullptr);
    g_variant_unref(label);

    char const* const objects[] = { m_collection.c_str(), nullptr };
    GVariant* reply = bus.call(secret_service_path, "org.freedesktop.Secret.Service", "Lock",
        g_variant_new("(^ao)", objects), G_VARIANT_TYPE("(aoo)"));
    char const* prompt = nullptr;
    g_variant_get(reply, "(@ao&o)", nullptr, &prompt);
    std::string const prompt_path = prompt;
    g_variant_unref(reply);
    if (prompt_path != "/")
        fail("locking the keyring asked for a prompt");
    if (!bus.collection_locked(m_collection))
        fail("the keyring did not lock");
}

LockedKeyring::~LockedKeyring()
{
    try {
        TestBus bus(m_bus_address);
        // A plain session: the password goes over the private test bus as it is.
        GVariant* opened = bus.call(secret_service_path, "org.freedesktop.Secret.Service", "OpenSession",
            g_variant_new("(sv)", "plain", g_variant_new_string("")), G_VARIANT_TYPE("(vo)"));
        char const* session = nullptr;
        // The session path names the session the secret below is sent under.
        g_variant_get(opened, "(v&o)", nullptr, &session);
        std::string const session_path = session;
        g_variant_unref(opened);

        // The password as a byte array with element size 1, as the secret's value.
        GVariant* password = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, keyring_password.data(), keyring_password.size(), 1);
        GVariant* no_parameters = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, nullptr, 0, 1);
        // The struct is a Secret Service secret (session, parameters, value, content type), passed
        // with the collection to gnome-keyring's interface to unlock it.
        g_variant_unref(bus.call(secret_service_path, "org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface",
            "UnlockWithMasterPassword",
            g_variant_new("(o(o@ay@ays))", m_collection.c_str(), session_path.c_str(), no_parameters, password, "text/plain"),
            G_VARIANT_TYPE("()")));
        g_variant_unref(bus.call(session_path.c_str(), "org.freedesktop.Secret.Session", "Close", nullptr, G_VARIANT_TYPE("()")));
        if (bus.collection_locked(m_collection))
            fail("the keyring stayed locked");
    } catch (std::exception const& error) {
        // A destructor must not throw, so a failure is reported to GoogleTest instead.
        ADD_FAILURE() << "could not unlock the test keyring again: " << error.what();
    }
}

KeyringSessionEnvironment::KeyringSessionEnvironment(KeyringDaemon daemon)
    : m_daemon(daemon)
{
}

void KeyringSessionEnvironment::SetUp()
{
    // One session per test program, started before any test runs.
    running_session = std::make_unique<KeyringSession>(m_daemon);
    for (auto const& [name, value] : running_session->environment())
        setenv(name.c_str(), value.c_str(), 1);
    // Tests run with no display variables set.
    unsetenv("DISPLAY");
    unsetenv("WAYLAND_DISPLAY");

    // GLib ends the process when its shared session-bus connection closes; the bus stops
    // before the process ends here, and that must not look like a crash.
    GError* error = nullptr;
    // g_bus_get_sync reads the DBUS_SESSION_BUS_ADDRESS just set, so it must come after setenv.
    if (GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error)) {
        g_dbus_connection_set_exit_on_close(bus, FALSE);
        g_object_unref(bus);
    } else {
        std::string const message = error->message;
        g_error_free(error);
        fail("could not connect to the test bus: " + message);
    }
}

void KeyringSessionEnvironment::TearDown()
{
    // Destroying the session stops the keyring and the bus.
    running_session.reset();
}

KeyringSession& KeyringSessionEnvironment::session()
{
    if (!running_session)
        fail("no keyring session is running");
    return *running_session;
}

std::string per_test_service_name()
{
    auto const* test = ::testing::UnitTest::GetInstance()->current_test_info();
    // In test Suite.Name of process 4321 this gives "welkinor-test.Suite.Name.4321"; outside a
    // test both parts read "none".
    return fmt::format("welkinor-test.{}.{}.{}", test ? test->test_suite_name() : "none", test ? test->name() : "none",
        getpid());
}

}
