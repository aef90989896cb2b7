// The welkinor program itself, started as a person's desktop would start it: on a real X display,
// with a session bus, a home folder and (where it matters) a keyring of its own for every test.

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <csignal>
#include <unistd.h>

#include "app/wizard_commands.h"
#include "bus_client.h"
#include "core/json.h"
#include "data/connections.h"
#include "data/migrations.h"
#include "data/settings.h"
#include "platform/folders.h"
#include "program_run.h"
#include "support/data_state_fixture.h"
#include "support/aiosmtpd_server.h"
#include "support/dovecot_server.h"
#include "support/fake_ai_provider.h"
#include "support/file_modes.h"
#include "support/files.h"
#include "support/keyring_session.h"
#include "support/tcp_test_peers.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"
#include "tray/tray_peers.h"
#include "x_windows.h"

namespace welkinor::testing {
namespace {

using namespace std::chrono_literals;

constexpr char const* application_id = WELKINOR_APP_ID;
constexpr char const* application_path = "/com/bramblight/welkinor";
constexpr char const* main_window_title = "Welkinor";
// Bounds for things that take a moment (a web view starting); a healthy run is far inside them.
constexpr auto start_deadline = 60s;
// A smoke run gives its page 60 s to call the core and its checks 150 s in all.
constexpr auto smoke_deadline = 240s;


// Waits while the main context runs: the test's own bus peers (a watcher) answer there.
bool pump_until_for(std::function<bool()> const& condition, std::chrono::milliseconds deadline)
{
    return wait_until(condition, deadline, [] {
        if (!g_main_context_iteration(nullptr, FALSE))
            g_usleep(1000);
    });
}

std::vector<std::string> const builtin_job_ids { "ai-check", "inbox-triage", "invoice-chasing" };

class ProgramTest : public ::testing::Test {
protected:
    void start_session(KeyringDaemon daemon)
    {
        m_session = std::make_unique<KeyringSession>(daemon);
        m_bus = std::make_unique<BusClient>(m_session->bus_address());
    }

    // The fixture keeps every run, so that its output can be shown after a failure; runs still
    // going at the end are killed by their pid before their bus stops.
    ProgramRun& launch(std::vector<std::string> const& arguments, EnvironmentChanges const& extra = {})
    {
        std::vector<std::string> argv = m_wrapper;
        argv.push_back(m_program.string());
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        EnvironmentChanges changes = m_session->environment();
        changes.insert(changes.end(), extra.begin(), extra.end());
        changes.emplace_back("NO_AT_BRIDGE", "1");
        changes.emplace_back("GDK_BACKEND", "x11");
        changes.emplace_back("WAYLAND_DISPLAY", "");
        auto const log = m_logs / fmt::format("run-{}.log", m_runs.size() + 1);
        return *m_runs.emplace_back(std::make_unique<ProgramRun>(argv, changes, log));
    }

    // The main windows `run` shows on the X display: the window lives in a process the program
    // started.
    std::vector<ShownWindow> main_windows(ProgramRun const& run)
    {
        std::vector<ShownWindow> windows;
        auto processes = descendants_of(run.pid());
        processes.push_back(run.pid());
        for (auto const process : processes) {
            for (auto const& window : m_screen.shown_windows(process))
                if (window.title == main_window_title)
                    windows.push_back(window);
        }
        return windows;
    }

    bool shows_one_window(ProgramRun const& run) { return main_windows(run).size() == 1; }

    // The process that shows `run`'s main window; 0 when none does. X reuses a window id once
    // the process that had it is gone, so a window built anew is told apart by its process.
    pid_t window_owner(ProgramRun const& run)
    {
        auto processes = descendants_of(run.pid());
        processes.push_back(run.pid());
        for (auto const process : processes) {
            for (auto const& window : m_screen.shown_windows(process))
                if (window.title == main_window_title)
                    return process;
        }
        return 0;
    }

    // Round trips through the program's main loop: whatever it had been asked to do before (show a
    // window, say) has run and reached the X server once these have been answered.
    void settle()
    {
        for (int round = 0; round < 3; ++round)
            ASSERT_TRUE(m_bus->list_actions(application_id, application_path));
    }

    std::filesystem::path data_file() const
    {
        return m_session->home() / ".local/share" / application_id / "welkinor.db";
    }

    // Starts the program once, minimized, until it has made its data file, and quits it: the test
    // can then fill the file before the start it is about.
    void make_data_file()
    {
        auto& first = launch({ "--minimized" });
        ASSERT_TRUE(wait_until([&] { return m_bus->name_has_owner(application_id) && std::filesystem::exists(data_file()); },
            start_deadline));
        (void)m_bus->activate_action(application_id, application_path, "quit");
        ASSERT_EQ(first.wait_exit(start_deadline), 0);
    }

    // From now on the program started is a copy of welkinor and welkinor-core in `folder`, beside
    // the window walker under the name welkinor-window, which they start as their window.
    void use_window_walker(std::filesystem::path const& folder)
    {
        namespace fs = std::filesystem;
        m_program = folder / "welkinor";
        fs::copy_file(WELKINOR_PROGRAM, m_program);
        fs::copy_file(WELKINOR_CORE_PROGRAM, folder / "welkinor-core");
        fs::copy_file(WELKINOR_WINDOW_WALKER, folder / "welkinor-window");
        for (auto const& program : { m_program, folder / "welkinor-core", folder / "welkinor-window" })
            fs::permissions(program, fs::perms::owner_all, fs::perm_options::replace);
    }

    // The session's Downloads folder, made and named in its XDG folders as a desktop sets them up:
    // where exports go.
    std::filesystem::path use_downloads_folder()
    {
        auto const home = m_session->home();
        std::filesystem::create_directories(home / "Downloads");
        std::filesystem::create_directories(home / ".config");
        std::ofstream(home / ".config" / "user-dirs.dirs") << "XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n";
        return home / "Downloads";
    }

    void TearDown() override
    {
        if (HasFailure()) {
            for (auto const& run : m_runs)
                ADD_FAILURE() << "output of process " << run->pid() << ":\n" << run->log();
        }
    }

    // What the program is started through, when not directly.
    std::vector<std::string> m_wrapper;
    // The program started: the built one, or a copy beside a window program of the test's.
    std::filesystem::path m_program { WELKINOR_PROGRAM };
    TempDir m_logs;
    TempDir m_smoke_folder;
    std::unique_ptr<KeyringSession> m_session;
    std::unique_ptr<BusClient> m_bus;
    XScreen m_screen;
    std::vector<std::unique_ptr<ProgramRun>> m_runs;
};

// "--help" and "--version" print and end before anything else starts: no display, no session bus
// and no home folder are touched.
TEST_F(ProgramTest, HelpAndVersionPrintAndEndWithoutADisplayOrBus)
{
    TempDir home;
    struct Case {
        std::string option;
        std::string starts_with;
    };
    Case const cases[] = {
        { "--help", fmt::format("Usage: {} ", WELKINOR_PROGRAM) },
        { "-h", fmt::format("Usage: {} ", WELKINOR_PROGRAM) },
        { "--version", fmt::format("Welkinor {}\n", WELKINOR_VERSION) },
    };
    for (auto const& test : cases) {
        ProgramRun run({ WELKINOR_PROGRAM, test.option },
            { { "DISPLAY", "" }, { "WAYLAND_DISPLAY", "" }, { "DBUS_SESSION_BUS_ADDRESS", "" },
                { "HOME", home.path().string() } },
            m_logs / fmt::format("{}.log", test.option.substr(test.option.find_first_not_of('-'))));
        EXPECT_EQ(run.wait_exit(start_deadline), 0) << run.log();
        EXPECT_TRUE(run.log().starts_with(test.starts_with)) << run.log();
    }
    EXPECT_TRUE(std::filesystem::is_empty(home.path()));
}

// The launcher's Quit action runs "welkinor --quit": it ends the running instance and itself; with
// none running it ends at once and starts nothing.
TEST_F(ProgramTest, QuitOptionEndsTheRunningInstance)
{
    start_session(KeyringDaemon::Absent);
    auto& alone = launch({ "--quit" });
    EXPECT_EQ(alone.wait_exit(start_deadline), 0);
    EXPECT_FALSE(std::filesystem::exists(data_file()));

    auto& run = launch({ "--minimized" });
    ASSERT_TRUE(wait_until([&] { return m_bus->name_has_owner(application_id) && std::filesystem::exists(data_file()); },
        start_deadline));
    auto& quit = launch({ "--quit" });
    EXPECT_EQ(quit.wait_exit(start_deadline), 0);
    EXPECT_EQ(run.wait_exit(start_deadline), 0);
    EXPECT_FALSE(m_bus->name_has_owner(application_id));
}

// An option the program does not know refuses the command line with the usage: a mistyped
// "--quit" neither opens the window nor reaches a running instance.
TEST_F(ProgramTest, AnUnknownOptionIsRefusedWithTheUsage)
{
    start_session(KeyringDaemon::Absent);
    auto& run = launch({ "--minimized" });
    ASSERT_TRUE(wait_until([&] { return m_bus->name_has_owner(application_id) && std::filesystem::exists(data_file()); },
        start_deadline));
    settle();
    for (auto const& arguments : { std::vector<std::string> { "--qiut" }, std::vector<std::string> { "--minimized", "stray" } }) {
        auto& refused = launch(arguments);
        EXPECT_EQ(refused.wait_exit(start_deadline), 2);
        EXPECT_TRUE(refused.log().starts_with(fmt::format("welkinor: unknown option '{}'\n\nUsage: {} ", arguments.back(),
            WELKINOR_PROGRAM)))
            << refused.log();
    }
    settle();
    EXPECT_TRUE(main_windows(run).empty());
    EXPECT_TRUE(run.running());
    (void)m_bus->activate_action(application_id, application_path, "quit");
    EXPECT_EQ(run.wait_exit(start_deadline), 0);
}

// "--quit" where the session's bus cannot be reached cannot know whether Welkinor runs: it says
// so and fails, instead of answering "not running".
TEST_F(ProgramTest, QuitWithoutASessionBusSaysItCannotReachTheSession)
{
    TempDir home;
    TempDir runtime;
    ProgramRun run({ WELKINOR_PROGRAM, "--quit" },
        { { "DISPLAY", "" }, { "WAYLAND_DISPLAY", "" }, { "DBUS_SESSION_BUS_ADDRESS", "" },
            { "XDG_RUNTIME_DIR", runtime.path().string() }, { "HOME", home.path().string() } },
        m_logs / "quit-without-bus.log");
    EXPECT_NE(run.wait_exit(start_deadline), 0) << run.log();
    EXPECT_TRUE(run.log().starts_with("welkinor: cannot reach the desktop session's bus, so Welkinor cannot be asked to quit: "))
        << run.log();
}

TEST_F(ProgramTest, MinimizedStartShowsNoWindowUntilASecondLaunchAsksForIt)
{
    start_session(KeyringDaemon::Absent);
    auto& first = launch({ "--minimized" });
    ASSERT_TRUE(wait_until([&] { return m_bus->name_has_owner(application_id) && std::filesystem::exists(data_file()); },
        start_deadline));
    settle();
    EXPECT_TRUE(main_windows(first).empty());
    EXPECT_TRUE(first.running());

    // A second launch hands over to the running instance and ends; the first one shows its window.
    auto& second = launch({});
    EXPECT_EQ(second.wait_exit(start_deadline), 0);
    ASSERT_TRUE(wait_until([&] { return shows_one_window(first); }, start_deadline));
    auto const window = main_windows(first).front();
    EXPECT_EQ(window.width, 1000);
    EXPECT_EQ(window.height, 700);

    // Another launch, with "--minimized" too: still the one window, and the launch ends.
    auto& third = launch({ "--minimized" });
    EXPECT_EQ(third.wait_exit(start_deadline), 0);
    settle();
    ASSERT_EQ(main_windows(first).size(), 1u);
    EXPECT_EQ(main_windows(first).front().id, window.id);
    EXPECT_TRUE(first.running());
}

TEST_F(ProgramTest, ClosingTheWindowKeepsTheProgramRunningUntilQuit)
{
    start_session(KeyringDaemon::Absent);
    auto& run = launch({});
    ASSERT_TRUE(wait_until([&] { return shows_one_window(run); }, start_deadline));
    auto const first_window = main_windows(run).front().id;
    auto const first_owner = window_owner(run);

    m_screen.request_close(first_window);
    ASSERT_TRUE(wait_until([&] { return main_windows(run).empty(); }, start_deadline));
    settle();
    EXPECT_TRUE(run.running());
    EXPECT_TRUE(m_bus->name_has_owner(application_id));

    // The tray's and the launcher's Open build the window anew.
    EXPECT_EQ(m_bus->activate_action(application_id, application_path, "open"), std::nullopt);
    ASSERT_TRUE(wait_until([&] { return shows_one_window(run); }, start_deadline));
    EXPECT_NE(window_owner(run), first_owner);

    // Quit, as the tray's and the launcher's Quit ask for it.
    (void)m_bus->activate_action(application_id, application_path, "quit");
    EXPECT_EQ(run.wait_exit(start_deadline), 0);
}

// The process that shows `window`, with the processes it started (the web engine's).
std::vector<pid_t> window_processes(ProgramRun const& run)
{
    auto processes = descendants_of(run.pid());
    std::erase_if(processes, [](pid_t pid) { return !process_exists(pid); });
    return processes;
}

TEST_F(ProgramTest, ClosingAndOpeningTheWindowTenTimesLeavesNoProcessBehind)
{
    start_session(KeyringDaemon::Absent);
    auto& run = launch({ "--minimized" });
    ASSERT_TRUE(wait_until([&] { return m_bus->name_has_owner(application_id) && std::filesystem::exists(data_file()); },
        start_deadline));
    settle();
    // Started in the tray: no window, and no process for one.
    EXPECT_TRUE(window_processes(run).empty());

    for (int cycle = 0; cycle < 10; ++cycle) {
        SCOPED_TRACE(fmt::format("cycle {}", cycle + 1));
        ASSERT_EQ(m_bus->activate_action(application_id, application_path, "open"), std::nullopt);
        ASSERT_TRUE(wait_until([&] { return shows_one_window(run); }, start_deadline));
        auto const started = window_processes(run);
        ASSERT_FALSE(started.empty());

        m_screen.request_close(main_windows(run).front().id);
        ASSERT_TRUE(wait_until(
            [&] {
                return main_windows(run).empty()
                    && std::none_of(started.begin(), started.end(), [](pid_t pid) { return process_exists(pid); });
            },
            start_deadline));
        EXPECT_TRUE(window_processes(run).empty());
        EXPECT_TRUE(run.running());
    }
    (void)m_bus->activate_action(application_id, application_path, "quit");
    EXPECT_EQ(run.wait_exit(start_deadline), 0);
}

// What /proc shows of `pid` (its command line or its environment): items separated by NULs.
std::string proc_text(pid_t pid, char const* what)
{
    std::ifstream file(std::filesystem::path("/proc") / std::to_string(pid) / what, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), {});
}

// The running processes whose environment holds `entry` ("NAME=value").
std::vector<pid_t> processes_with(std::string const& entry)
{
    std::vector<pid_t> found;
    for (auto const pid : listed_processes()) {
        auto const environment = std::string(1, '\0') + proc_text(pid, "environ");
        if (environment.find(std::string(1, '\0') + entry + '\0') != std::string::npos && process_exists(pid))
            found.push_back(pid);
    }
    return found;
}

// The launcher starts the window program before the core has decided anything. The instance
// shows that very window (no other window process is started for it), and the window a second
// launch started ends with it, while the running instance keeps its one window.
TEST_F(ProgramTest, TheLaunchersWindowIsTheOneShownAndASecondLaunchsWindowEnds)
{
    start_session(KeyringDaemon::Absent);
    auto& run = launch({});
    ASSERT_TRUE(wait_until([&] { return shows_one_window(run); }, start_deadline));
    auto const owner = window_owner(run);
    ASSERT_NE(owner, 0);
    EXPECT_NE(proc_text(owner, "cmdline").find("--show-when-asked"), std::string::npos) << proc_text(owner, "cmdline");
    auto const started = window_processes(run);
    auto const window_programs = std::count_if(started.begin(), started.end(), [](pid_t pid) { return proc_text(pid, "cmdline").find("welkinor-window") != std::string::npos; });
    EXPECT_EQ(window_programs, 1);

    auto& second = launch({}, { { "WELKINOR_TEST_LAUNCH", "second" } });
    EXPECT_EQ(second.wait_exit(start_deadline), 0);
    EXPECT_TRUE(wait_until([&] { return processes_with("WELKINOR_TEST_LAUNCH=second").empty(); }, start_deadline));
    settle();
    EXPECT_EQ(main_windows(run).size(), 1u);
    EXPECT_EQ(window_owner(run), owner);

    (void)m_bus->activate_action(application_id, application_path, "quit");
    EXPECT_EQ(run.wait_exit(start_deadline), 0);
}

// A window process that is killed takes nothing of the program with it: it runs on in the tray,
// and Open shows a new window.
TEST_F(ProgramTest, AKilledWindowProcessLeavesTheProgramRunningAndOpenShowsANewWindow)
{
    start_session(KeyringDaemon::Absent);
    auto& run = launch({});
    ASSERT_TRUE(wait_until([&] { return shows_one_window(run); }, start_deadline));
    auto const first = window_owner(run);
    ASSERT_NE(first, 0);
    ASSERT_EQ(::kill(first, SIGKILL), 0);

    ASSERT_TRUE(wait_until([&] { return main_windows(run).empty(); }, start_deadline));
    settle();
    EXPECT_TRUE(run.running());
    EXPECT_EQ(m_bus->activate_action(application_id, application_path, "open"), std::nullopt);
    ASSERT_TRUE(wait_until([&] { return shows_one_window(run); }, start_deadline));
    auto const second = window_owner(run);
    EXPECT_NE(second, first);
    (void)m_bus->activate_action(application_id, application_path, "quit");
    EXPECT_EQ(run.wait_exit(start_deadline), 0);
    // The window process ends with the program.
    EXPECT_TRUE(wait_until([&] { return !process_exists(second); }, start_deadline));
}

// A data set whose overview is larger than the channel to the window may carry: the call gets an
// error its card shows, the core logs it, and the window stays on screen.
TEST_F(ProgramTest, AnAnswerTooLargeForTheWindowIsAnErrorAndTheWindowStays)
{
    start_session(KeyringDaemon::Absent);
    ASSERT_NO_FATAL_FAILURE(make_data_file());
    {
        // 40,000 overdue invoices with 400-character names: an overview of about 20 MB.
        auto const data = make_test_data_state(data_file().parent_path(), DataFile::OnDisk);
        ASSERT_FALSE(wizard_set_done(*data, true).is_error());
        auto const seeded = data->db.with([](Database& db) {
            return db.exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 40000) "
                           "INSERT INTO invoices(source, number, customer_name, email, amount_minor, currency, due_date) "
                           "SELECT 'csv', printf('N-%06d', i), hex(zeroblob(200)), 'c@example.com', 100, 'EUR', "
                           "'2020-01-01' FROM n");
        });
        ASSERT_FALSE(seeded.is_error()) << seeded.error().text;
    }

    auto& run = launch({});
    ASSERT_TRUE(wait_until([&] { return shows_one_window(run); }, start_deadline));
    auto const owner = window_owner(run);
    ASSERT_TRUE(wait_until([&] { return run.log().find("the answer to a page call was") != std::string::npos; },
        start_deadline));
    settle();
    EXPECT_TRUE(shows_one_window(run));
    EXPECT_EQ(window_owner(run), owner);
    EXPECT_EQ(run.log().find("cut off"), std::string::npos) << run.log();
    (void)m_bus->activate_action(application_id, application_path, "quit");
    EXPECT_EQ(run.wait_exit(start_deadline), 0);
}

// The tray menu, chosen as a panel reports it over the bus: Open builds the window, Quit ends the
// program with 0.
TEST_F(ProgramTest, TheTrayMenuOpensTheWindowAndItsQuitEndsTheProgram)
{
    start_session(KeyringDaemon::Absent);
    auto& run = launch({ "--minimized" });
    std::string const tray_item = fmt::format("org.kde.StatusNotifierItem-{}-1", run.pid());
    ASSERT_TRUE(wait_until([&] { return m_bus->name_has_owner(tray_item); }, start_deadline));
    settle();
    EXPECT_TRUE(main_windows(run).empty());

    EXPECT_EQ(m_bus->click_tray_menu_item(tray_item, 1), std::nullopt);
    ASSERT_TRUE(wait_until([&] { return shows_one_window(run); }, start_deadline));

    // The program may end before its answer to Quit has left.
    (void)m_bus->click_tray_menu_item(tray_item, 2);
    EXPECT_EQ(run.wait_exit(start_deadline), 0);
    EXPECT_FALSE(m_bus->name_has_owner(tray_item));
}

// GNOME's panel gives the icon a token just before the menu's event (its menu is the single-click
// way back to a covered window there): the window the menu's Open shows carries that token, and a
// later left click on the icon, given none, carries none.
TEST_F(ProgramTest, ATokenTheTrayIsGivenGoesWithTheMenusOpenAndNoLaterOne)
{
    start_session(KeyringDaemon::Absent);
    auto& run = launch({ "--minimized" });
    std::string const tray_item = fmt::format("org.kde.StatusNotifierItem-{}-1", run.pid());
    ASSERT_TRUE(wait_until([&] { return m_bus->name_has_owner(tray_item); }, start_deadline));

    std::string const token = "gnome-shell/Welkinor/2112-3-0_TIME4100";
    EXPECT_EQ(m_bus->provide_tray_activation_token(tray_item, token), std::nullopt);
    EXPECT_EQ(m_bus->click_tray_menu_item(tray_item, 1), std::nullopt);
    ASSERT_TRUE(wait_until([&] { return shows_one_window(run); }, start_deadline));
    EXPECT_EQ(m_screen.startup_id(main_windows(run).front().id), token);

    m_screen.request_close(main_windows(run).front().id);
    ASSERT_TRUE(wait_until([&] { return main_windows(run).empty(); }, start_deadline));
    EXPECT_EQ(m_bus->activate_tray_icon(tray_item), std::nullopt);
    ASSERT_TRUE(wait_until([&] { return shows_one_window(run); }, start_deadline));
    EXPECT_EQ(m_screen.startup_id(main_windows(run).front().id), "");

    (void)m_bus->activate_action(application_id, application_path, "quit");
    EXPECT_EQ(run.wait_exit(start_deadline), 0);
}

// One core per data folder, also where the session bus cannot tell (a second login's own bus, or
// none): that core says so and ends with 1 before it touches the data. A launch on the same bus
// still hands over to the running core, and a core killed outright keeps no later start out.
TEST_F(ProgramTest, ASecondCoreOnTheSameDataFolderIsTurnedAway)
{
    start_session(KeyringDaemon::Absent);
    KeyringSession const other_login(KeyringDaemon::Absent);
    auto& first = launch({ "--minimized" });
    ASSERT_TRUE(wait_until([&] { return m_bus->name_has_owner(application_id) && std::filesystem::exists(data_file()); },
        start_deadline));

    struct Case {
        char const* name;
        std::string bus;
        // Marks the environment of this start, which its window program inherits.
        char const* launch;
    };
    Case const cases[] = {
        { "another session's bus", other_login.bus_address(), "other-bus" },
        { "no session bus", "unix:path=/nonexistent/welkinor-test-bus", "no-bus" },
    };
    for (auto const& test : cases) {
        SCOPED_TRACE(test.name);
        auto& second = launch({}, { { "DBUS_SESSION_BUS_ADDRESS", test.bus }, { "WELKINOR_TEST_LAUNCH", test.launch } });
        EXPECT_EQ(second.wait_exit(start_deadline), 1) << second.log();
        EXPECT_NE(second.log().find("Welkinor is already running with this data folder."), std::string::npos)
            << second.log();
        EXPECT_TRUE(main_windows(second).empty());
        // The window program its launcher started has ended before the start returned: nothing
        // of it is left to print once the prompt is back.
        auto window_programs = processes_with(fmt::format("WELKINOR_TEST_LAUNCH={}", test.launch));
        std::erase_if(window_programs,
            [](pid_t pid) { return proc_text(pid, "cmdline").find("welkinor-window") == std::string::npos; });
        EXPECT_EQ(window_programs, std::vector<pid_t> {}) << second.log();
    }

    auto& same_bus = launch({});
    EXPECT_EQ(same_bus.wait_exit(start_deadline), 0) << same_bus.log();
    ASSERT_TRUE(wait_until([&] { return shows_one_window(first); }, start_deadline));
    EXPECT_EQ(same_bus.log().find("already running"), std::string::npos) << same_bus.log();

    ASSERT_EQ(::kill(first.pid(), SIGKILL), 0);
    EXPECT_EQ(first.wait_exit(start_deadline), -1);
    auto& next = launch({ "--minimized" });
    ASSERT_TRUE(wait_until([&] { return m_bus->name_has_owner(application_id); }, start_deadline));
    settle();
    EXPECT_TRUE(next.running());
    (void)m_bus->activate_action(application_id, application_path, "quit");
    EXPECT_EQ(next.wait_exit(start_deadline), 0) << next.log();
}

// The window belongs to its launcher: its X11 class (both parts) is the launcher's name, which is
// also its Wayland application id, and it carries the program's icon for taskbars.
TEST_F(ProgramTest, TheWindowHasTheLaunchersClassAndTheProgramsIcon)
{
    start_session(KeyringDaemon::Absent);
    // Where the installation puts the icon for the desktop user.
    auto const icons = m_session->home() / ".local/share/icons/hicolor/scalable/apps";
    std::filesystem::create_directories(icons);
    std::filesystem::copy_file(WELKINOR_ICON_FILE, icons / fmt::format("{}.svg", application_id));

    auto& run = launch({});
    ASSERT_TRUE(wait_until([&] { return shows_one_window(run); }, start_deadline));
    auto const window = main_windows(run).front().id;
    EXPECT_EQ(m_screen.window_class(window), std::make_pair(std::string(application_id), std::string(application_id)));
    EXPECT_TRUE(m_screen.has_icon(window));
    (void)m_bus->activate_action(application_id, application_path, "quit");
    EXPECT_EQ(run.wait_exit(start_deadline), 0);
}

// A launch's startup notification reaches the window that answers it, as the launcher's busy
// pointer waits for: the first launch's, a second launch's (handed over to the running instance)
// and that of a launch after the window was closed (a new window process), each ended by a
// "remove" for its own id and carried by the window.
TEST_F(ProgramTest, EachLaunchsStartupIdReachesTheWindowItShows)
{
    start_session(KeyringDaemon::Absent);
    StartupMessages startup;
    auto const removed = [&](std::string const& id) {
        auto const messages = startup.received();
        return std::find(messages.begin(), messages.end(), fmt::format("remove: ID=\"{}\"", id)) != messages.end();
    };

    auto& run = launch({}, { { "DESKTOP_STARTUP_ID", "first-launch_TIME100" } });
    ASSERT_TRUE(wait_until([&] { return shows_one_window(run); }, start_deadline));
    EXPECT_TRUE(wait_until([&] { return removed("first-launch_TIME100"); }, start_deadline)) << fmt::format(
        "{}", fmt::join(startup.received(), " | "));
    EXPECT_EQ(m_screen.startup_id(main_windows(run).front().id), "first-launch_TIME100");

    auto& second = launch({}, { { "DESKTOP_STARTUP_ID", "second-launch_TIME200" } });
    EXPECT_EQ(second.wait_exit(start_deadline), 0);
    EXPECT_TRUE(wait_until([&] { return removed("second-launch_TIME200"); }, start_deadline)) << fmt::format(
        "{}", fmt::join(startup.received(), " | "));
    EXPECT_EQ(m_screen.startup_id(main_windows(run).front().id), "second-launch_TIME200");

    m_screen.request_close(main_windows(run).front().id);
    ASSERT_TRUE(wait_until([&] { return main_windows(run).empty(); }, start_deadline));
    auto& third = launch({}, { { "DESKTOP_STARTUP_ID", "third-launch_TIME300" } });
    EXPECT_EQ(third.wait_exit(start_deadline), 0);
    ASSERT_TRUE(wait_until([&] { return shows_one_window(run); }, start_deadline));
    EXPECT_TRUE(wait_until([&] { return removed("third-launch_TIME300"); }, start_deadline)) << fmt::format(
        "{}", fmt::join(startup.received(), " | "));
    EXPECT_EQ(m_screen.startup_id(main_windows(run).front().id), "third-launch_TIME300");
    // Nothing was ended twice: a used-up id is never sent again.
    auto const messages = startup.received();
    EXPECT_EQ(std::count(messages.begin(), messages.end(), "remove: ID=\"first-launch_TIME100\""), 1) << fmt::format(
        "{}", fmt::join(messages, " | "));

    (void)m_bus->activate_action(application_id, application_path, "quit");
    EXPECT_EQ(run.wait_exit(start_deadline), 0);
}

// The tray icon reaches a panel whose watcher refuses it at first (UnknownObject: the watcher
// owned its name before its object existed) and one that drops it after taking it: the program
// registers again until the watcher holds it.
TEST_F(ProgramTest, TheTrayIconRegistersAgainUntilTheWatcherTakesIt)
{
    start_session(KeyringDaemon::Absent);
    TestWatcher const watcher(WatcherOptions { .refused_first = 2, .bus_address = m_session->bus_address() });
    auto& run = launch({ "--minimized" });
    std::string const tray_item = fmt::format("org.kde.StatusNotifierItem-{}-1", run.pid());
    ASSERT_TRUE(pump_until_for([&] { return watcher.accepted() == 1; }, start_deadline));
    EXPECT_EQ(watcher.registrations().size(), 3u);
    EXPECT_EQ(watcher.registrations().back().service, tray_item);
    (void)m_bus->activate_action(application_id, application_path, "quit");
    EXPECT_EQ(run.wait_exit(start_deadline), 0);
}

TEST_F(ProgramTest, TheTrayIconRegistersAgainWhenTheWatcherDropsIt)
{
    start_session(KeyringDaemon::Absent);
    TestWatcher watcher(WatcherOptions { .bus_address = m_session->bus_address() });
    auto& run = launch({ "--minimized" });
    std::string const tray_item = fmt::format("org.kde.StatusNotifierItem-{}-1", run.pid());
    ASSERT_TRUE(pump_until_for([&] { return watcher.accepted() == 1; }, start_deadline));
    watcher.drop(tray_item + "/StatusNotifierItem");
    ASSERT_TRUE(pump_until_for([&] { return watcher.accepted() == 2; }, start_deadline));
    EXPECT_EQ(watcher.registrations().back().service, tray_item);
    (void)m_bus->activate_action(application_id, application_path, "quit");
    EXPECT_EQ(run.wait_exit(start_deadline), 0);
}

// Which page the window shows, told apart by colour: the setup wizard's current step is the one
// place of #2b2b2b on either page, and white shows once the page has drawn its first card (the
// page stays on its plain background until it has decided).
constexpr Rgb page_background { 0xf6, 0xf5, 0xf2 };
constexpr Rgb card_white { 0xff, 0xff, 0xff };
constexpr Rgb wizard_step_now { 0x2b, 0x2b, 0x2b };
// A step pill is some 60 by 20 pixels; text in any colour never gives this exact grey.
constexpr std::size_t wizard_pill_pixels = 300;

WindowImage drawn_page(XScreen& screen, XWindowId window)
{
    WindowImage image;
    bool const drawn = wait_until([&] {
        image = screen.capture(window);
        return image.count(page_background) > 20000 && image.count(card_white) > 20000;
    },
        start_deadline);
    EXPECT_TRUE(drawn) << "the page drew no card";
    return image;
}

TEST_F(ProgramTest, TheFirstStartShowsTheSetupWizardAndAStartAfterFinishingShowsTheMainPage)
{
    std::filesystem::path const output = WELKINOR_TEST_OUTPUT_DIR;
    start_session(KeyringDaemon::Absent);
    auto& first = launch({});
    ASSERT_TRUE(wait_until([&] { return shows_one_window(first); }, start_deadline));
    auto const wizard = drawn_page(m_screen, main_windows(first).front().id);
    EXPECT_TRUE(wizard.save_png(output / "first-start.png"));
    EXPECT_GT(wizard.count(wizard_step_now), wizard_pill_pixels) << "no wizard in " << (output / "first-start.png");
    (void)m_bus->activate_action(application_id, application_path, "quit");
    ASSERT_EQ(first.wait_exit(start_deadline), 0);

    // Finishing the wizard stores this setting; the next start shows the main page.
    {
        auto const data = make_test_data_state(data_file().parent_path(), DataFile::OnDisk);
        ASSERT_FALSE(wizard_set_done(*data, true).is_error());
    }
    auto& second = launch({});
    ASSERT_TRUE(wait_until([&] { return shows_one_window(second); }, start_deadline));
    auto const main_page = drawn_page(m_screen, main_windows(second).front().id);
    EXPECT_TRUE(main_page.save_png(output / "start-after-finishing.png"));
    EXPECT_EQ(main_page.count(wizard_step_now), 0u) << "a wizard in " << (output / "start-after-finishing.png");
    (void)m_bus->activate_action(application_id, application_path, "quit");
    EXPECT_EQ(second.wait_exit(start_deadline), 0);
}

// From the moment the window is on screen it shows the page's background, never a blank white
// view, until the page has drawn.
TEST_F(ProgramTest, TheWindowIsNeverBlankWhiteWhileThePageLoads)
{
    start_session(KeyringDaemon::Absent);
    auto& run = launch({});
    ASSERT_TRUE(wait_until([&] { return shows_one_window(run); }, start_deadline));
    auto const window = main_windows(run).front().id;
    int captures = 0;
    int blank = 0;
    bool const drawn = wait_until(
        [&] {
            auto const image = m_screen.capture(window);
            if (image.pixels.empty())
                return false;
            ++captures;
            if (image.count(card_white) == image.pixels.size())
                ++blank;
            return image.count(page_background) > 20000 && image.count(card_white) > 20000;
        },
        start_deadline);
    EXPECT_TRUE(drawn);
    EXPECT_GT(captures, 0);
    EXPECT_EQ(blank, 0) << "of " << captures << " captures";
    (void)m_bus->activate_action(application_id, application_path, "quit");
    EXPECT_EQ(run.wait_exit(start_deadline), 0);
}

// The connector's port and key once the program has started it, from the mcp.json it writes.
std::optional<std::pair<std::uint16_t, std::string>> running_connector(std::filesystem::path const& data_folder)
{
    std::ifstream file(data_folder / "mcp.json");
    std::string const text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    auto parsed = json::parse(text);
    if (parsed.is_error() || !parsed.value().is_object() || parsed.value().value("running", false) != true)
        return std::nullopt;
    return std::make_pair(parsed.value()["port"].get<std::uint16_t>(), parsed.value()["key"].get<std::string>());
}

TEST_F(ProgramTest, AnAssistantsAskBringsTheWindowForward)
{
    start_session(KeyringDaemon::Absent);
    ASSERT_NO_FATAL_FAILURE(make_data_file());
    {
        auto const data = make_test_data_state(data_file().parent_path(), DataFile::OnDisk);
        auto const seeded = data->db.with([](Database& db) -> Result<void> {
            TRY(set_setting(db, "mcp.mode", "ask"));
            TRY(set_setting(db, "mcp.port", "0"));
            return db.exec("INSERT INTO approvals(id, job_id, kind, to_addr, body) "
                           "VALUES (1, 'inbox-triage', 'email', 'ann@example.com', 'Hello.')");
        });
        ASSERT_FALSE(seeded.is_error()) << seeded.error().text;
    }

    auto& run = launch({ "--minimized" });
    std::optional<std::pair<std::uint16_t, std::string>> connector;
    ASSERT_TRUE(wait_until([&] { return (connector = running_connector(data_file().parent_path())).has_value(); },
        start_deadline));
    settle();
    EXPECT_TRUE(main_windows(run).empty());

    // The call waits for the person on its open connection.
    boost::asio::io_context context;
    boost::asio::ip::tcp::socket socket(context);
    socket.connect({ boost::asio::ip::address_v4::loopback(), connector->first });
    std::string const body = R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"skip","arguments":{"id":1}}})";
    auto const request = fmt::format("POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nAuthorization: Bearer {}\r\n"
                                     "Content-Type: application/json\r\nContent-Length: {}\r\n\r\n{}",
        connector->first, connector->second, body.size(), body);
    boost::asio::write(socket, boost::asio::buffer(request));
    EXPECT_TRUE(wait_until([&] { return shows_one_window(run); }, start_deadline));

    (void)m_bus->activate_action(application_id, application_path, "quit");
    EXPECT_EQ(run.wait_exit(start_deadline), 0);
}

TEST_F(ProgramTest, QuitDoesNotWaitForABackgroundCallThatHangs)
{
    start_session(KeyringDaemon::Absent);
    // The update check at start asks this server, which accepts and never answers: a background
    // call that would hold on for its whole time limit (20 s).
    SilentListener manifest_server;
    auto& run = launch({ "--minimized" },
        { { "WELKINOR_LATEST_URL", fmt::format("http://127.0.0.1:{}/download/latest.json", manifest_server.port()) } });
    ASSERT_TRUE(wait_until([&] { return m_bus->name_has_owner(application_id) && manifest_server.accepted() > 0; },
        start_deadline));

    (void)m_bus->activate_action(application_id, application_path, "quit");
    // Well inside the check's own limit: the exit did not wait for the hanging call.
    EXPECT_EQ(run.wait_exit(5s), 0);
}

TEST_F(ProgramTest, TheStartRemovesWhatKilledExportsLeftInDownloadsAndNothingElse)
{
    start_session(KeyringDaemon::Absent);
    auto const home = m_session->home();
    auto const downloads = use_downloads_folder();
    // A copy and a half-written archive, as a kill in the middle of an export leaves them.
    std::vector<std::filesystem::path> const leftovers { downloads / "welkinor-export-20261213-231500.db.tmp",
        downloads / "welkinor-export-20261213-231500.zip.Xb3kQ9" };
    std::vector<std::filesystem::path> const kept { downloads / "welkinor-export-20261212-080000.zip",
        downloads / "notes.txt", home / "welkinor-export-20261213-231500.db.tmp" };
    for (auto const& path : leftovers)
        std::ofstream(path) << "PK";
    for (auto const& path : kept)
        std::ofstream(path) << "kept";

    launch({ "--minimized" });
    ASSERT_TRUE(wait_until(
        [&] {
            return m_bus->name_has_owner(application_id)
                && std::none_of(leftovers.begin(), leftovers.end(), [](auto const& path) { return std::filesystem::exists(path); });
        },
        start_deadline));
    for (auto const& path : kept)
        EXPECT_EQ(read_file_bytes(path), "kept") << path;
}

json::OrderedJson read_report(std::filesystem::path const& folder)
{
    auto const text = read_file_bytes(folder / "report.json");
    return json::OrderedJson::parse(text);
}

std::vector<std::string> keys_of(json::OrderedJson const& object)
{
    std::vector<std::string> keys;
    for (auto const& item : object.items())
        keys.push_back(item.key());
    return keys;
}

struct SmokeCase {
    char const* name;
    std::vector<std::string> extra_arguments;
};

class SmokeRunTest : public ProgramTest, public ::testing::WithParamInterface<SmokeCase> { };

// "--minimized" does not keep a smoke run's window closed: its page still reaches the core.
INSTANTIATE_TEST_SUITE_P(Program, SmokeRunTest,
    ::testing::Values(SmokeCase { "Plain", {} }, SmokeCase { "Minimized", { "--minimized" } }),
    [](::testing::TestParamInfo<SmokeCase> const& param_info) { return std::string(param_info.param.name); });

TEST_P(SmokeRunTest, PassesWithAnUnlockedKeyringAndReportsInItsFixedOrder)
{
    start_session(KeyringDaemon::Unlocked);
    std::vector<std::string> arguments { "--smoke-test", m_smoke_folder.path().string() };
    arguments.insert(arguments.end(), GetParam().extra_arguments.begin(), GetParam().extra_arguments.end());
    auto& run = launch(arguments);
    EXPECT_EQ(run.wait_exit(smoke_deadline), 0);

    auto const report = read_report(m_smoke_folder.path());
    EXPECT_EQ(keys_of(report),
        (std::vector<std::string> { "version", "os", "arch", "schemaVersion", "startupError", "keychain", "keychainMessage",
            "jobs", "tray", "ui", "dryRun", "failures", "ok" }));
    EXPECT_EQ(report["version"], WELKINOR_VERSION);
    EXPECT_EQ(report["os"], "linux");
    EXPECT_TRUE(report["schemaVersion"].is_number_unsigned());
    EXPECT_TRUE(report["startupError"].is_null());
    EXPECT_EQ(report["keychain"], true);
    EXPECT_EQ(report["jobs"], builtin_job_ids);
    EXPECT_EQ(report["tray"], true);
    EXPECT_EQ(report["ui"], true);
    EXPECT_TRUE(report["dryRun"].is_null());
    EXPECT_EQ(report["failures"], std::vector<std::string> {});
    EXPECT_EQ(report["ok"], true);
    // The run's data lives in the smoke folder, not in the person's data folder.
    EXPECT_TRUE(std::filesystem::exists(m_smoke_folder.path() / "data" / "welkinor.db"));
    EXPECT_FALSE(std::filesystem::exists(data_file()));
}

TEST_F(ProgramTest, SmokeRunOnAnUnreadableDataFileRunsOnMemoryAndFails)
{
    start_session(KeyringDaemon::Unlocked);
    auto const data = m_smoke_folder.path() / "data";
    std::filesystem::create_directories(data);
    std::string const garbage(8192, 'x');
    std::ofstream(data / "welkinor.db", std::ios::binary) << garbage;

    auto& run = launch({ "--smoke-test", m_smoke_folder.path().string() });
    EXPECT_EQ(run.wait_exit(smoke_deadline), 1);

    auto const report = read_report(m_smoke_folder.path());
    ASSERT_TRUE(report["startupError"].is_string());
    std::string const startup_error = report["startupError"];
    EXPECT_TRUE(startup_error.starts_with("Welkinor could not open its data file (")) << startup_error;
    EXPECT_EQ(report["failures"], std::vector<std::string> { "the data file did not open: " + startup_error });
    EXPECT_EQ(report["ok"], false);
    // It still ran, on memory: the jobs were listed and the page reached the core.
    EXPECT_EQ(report["jobs"], builtin_job_ids);
    EXPECT_EQ(report["ui"], true);
    EXPECT_EQ(read_file_bytes(data / "welkinor.db"), garbage);
}

TEST_F(ProgramTest, SmokeRunOnAReadOnlyDataFolderRunsOnMemoryAndSaysNothingIsSaved)
{
    start_session(KeyringDaemon::Unlocked);
    // The data of an earlier run that was killed (file, WAL and WAL index, copied while open), in
    // a folder that was then made read-only.
    auto const data = m_smoke_folder.path() / "data";
    std::filesystem::create_directories(data);
    leave_data_file_of_a_killed_run(data, m_logs.path());
    ReadOnlyFolder const read_only(data);
    // Root writes past file modes through one capability: the program starts without it.
    if (geteuid() == 0)
        m_wrapper = { "/usr/bin/setpriv", "--bounding-set=-dac_override,-dac_read_search", "--" };

    auto& run = launch({ "--smoke-test", m_smoke_folder.path().string() });
    EXPECT_EQ(run.wait_exit(smoke_deadline), 1);

    auto const report = read_report(m_smoke_folder.path());
    ASSERT_TRUE(report["startupError"].is_string()) << report.dump();
    EXPECT_EQ(report["startupError"],
        "Welkinor could not open its data file (the data file cannot be written: attempt to write a readonly database). "
        "It is running without saving anything and no jobs will run. If you updated Welkinor recently, install the "
        "newest version; otherwise use Delete everything to start fresh.");
    EXPECT_EQ(report["ok"], false);
    EXPECT_EQ(report["jobs"], builtin_job_ids);
}

// Smoke mode's dry run against a real Dovecot (plain text on 127.0.0.1, as config.json asks)
// and the fake AI provider: the mailbox from config.json is connected for the run and removed
// again, and its password stays out of the data file and the report.
class SmokeDryRunProgramTest : public ProgramTest {
protected:
    static constexpr char const* user = "smoke@example.com";
    static constexpr char const* password = "smoke-pw-71c3e0";

    void SetUp() override
    {
        ASSERT_TRUE(m_dovecot.failure().empty()) << m_dovecot.failure();
        int index = 0;
        for (auto const* name : { "personal_quote.eml", "newsletter.eml" })
            m_dovecot.seed_inbox(user, read_file_bytes(std::filesystem::path(WELKINOR_TRIAGE_MAIL_DIR) / name), ++index);
    }

    // The provider answers these texts to its chat requests, in order.
    void write_config(std::string_view typed_password, std::vector<std::string> chat_texts = {})
    {
        m_ai = std::make_unique<FakeAiProvider>(FakeAiOptions { .chat_texts = std::move(chat_texts) });
        json::OrderedJson config = json::OrderedJson::object();
        config["email"] = user;
        config["password"] = typed_password;
        config["imap_port"] = m_dovecot.plain_port();
        // Nothing is sent in a dry run; the port only has to be a port.
        config["smtp_port"] = 1;
        config["ai_base_url"] = m_ai->base_url();
        std::ofstream(m_smoke_folder / "config.json") << config.dump();
    }

    // The smoke run's own data file, read after the run.
    std::vector<std::string> connection_kinds()
    {
        auto const data = make_test_data_state(m_smoke_folder / "data", DataFile::OnDisk);
        auto const rows = load_connections(*data);
        EXPECT_FALSE(rows.is_error());
        std::vector<std::string> kinds;
        if (!rows.is_error()) {
            for (auto const& row : rows.value())
                kinds.push_back(row.kind + ":" + row.name);
        }
        return kinds;
    }

    void expect_no_password_in_the_smoke_folder()
    {
        for (auto const& entry : std::filesystem::recursive_directory_iterator(m_smoke_folder.path())) {
            if (entry.is_regular_file() && entry.path().filename() != "config.json") {
                EXPECT_EQ(read_file_bytes(entry.path()).find(password), std::string::npos) << entry.path();
            }
        }
    }

    DovecotServer m_dovecot { DovecotOptions { .users = { { user, password } } } };
    std::unique_ptr<FakeAiProvider> m_ai;
};

TEST_F(SmokeDryRunProgramTest, ADryRunOfInboxTriageReadsTheMailboxAndCountsItsDrafts)
{
    // The personal mail wants a reply: sorted first (fast role), then drafted (strong role).
    write_config(password,
        { R"([{"id": 1, "bucket": "needs_you", "reply": true, "reason": "asks for a price and a date"}])",
            "Hello Revi, I will send you a price on Friday." });
    start_session(KeyringDaemon::Unlocked);

    auto& run = launch({ "--smoke-test", m_smoke_folder.path().string() });
    EXPECT_EQ(run.wait_exit(smoke_deadline), 0);

    auto const report = read_report(m_smoke_folder.path());
    EXPECT_EQ(report["failures"], std::vector<std::string> {});
    EXPECT_EQ(report["dryRun"],
        json::OrderedJson::parse(R"({"status":"ok","summary":"2 new: 1 need you (1 reply drafted), 0 worth knowing, )"
                                 R"(1 handled.","error":null,"drafts":1})"));
    EXPECT_EQ(report["ok"], true);
    EXPECT_EQ(m_ai->requests().size(), 2u);
    EXPECT_EQ(connection_kinds(), std::vector<std::string> { "ai:Smoke test AI" });
    expect_no_password_in_the_smoke_folder();
}

TEST_F(SmokeDryRunProgramTest, AWrongPasswordFailsWithTheSignInText)
{
    write_config("not-the-password");
    start_session(KeyringDaemon::Unlocked);

    auto& run = launch({ "--smoke-test", m_smoke_folder.path().string() });
    EXPECT_EQ(run.wait_exit(smoke_deadline), 1);

    auto const report = read_report(m_smoke_folder.path());
    ASSERT_EQ(report["failures"].size(), 1u) << report.dump(2);
    std::string const failure = report["failures"][0];
    EXPECT_TRUE(failure.starts_with("the dry run ended 'failed': The mail server refused the sign-in. Check the address "
                                    "and the app password."))
        << failure;
    EXPECT_EQ(report["dryRun"]["status"], "failed");
    EXPECT_EQ(report["dryRun"]["drafts"], 0);
    EXPECT_EQ(report["ok"], false);
    EXPECT_TRUE(m_ai->requests().empty());
    EXPECT_EQ(connection_kinds(), std::vector<std::string> { "ai:Smoke test AI" });
    expect_no_password_in_the_smoke_folder();
}

// The real program in a session whose language is C.UTF-8 (Debian's default where none was
// chosen), its real web view walked through the setup wizard from Welcome to the dry run's result
// by a script run in the page: the fake AI provider through the AI card, Dovecot and aiosmtpd
// through the mail card, Phone skipped, "See it work" read to its end. The window program is
// welkinor-window's own code with the walk added (tests/shell/window_walker.cpp), placed beside a
// copy of welkinor and welkinor-core, which start it as their window.
class WizardWalkProgramTest : public ProgramTest {
protected:
    // aiosmtpd's one user, who has the same password on Dovecot.
    static constexpr char const* user = AiosmtpdServer::user;
    static constexpr char const* password = AiosmtpdServer::password;

    void SetUp() override
    {
        ASSERT_TRUE(m_dovecot.failure().empty()) << m_dovecot.failure();
        ASSERT_TRUE(m_certificates.made());
        int index = 0;
        for (auto const* name : { "personal_quote.eml", "newsletter.eml" })
            m_dovecot.seed_inbox(user, read_file_bytes(std::filesystem::path(WELKINOR_TRIAGE_MAIL_DIR) / name), ++index);
        use_window_walker(m_programs.path());
    }

    DovecotServer m_dovecot { DovecotOptions { .users = { { user, password } } } };
    TestCertificates m_certificates;
    AiosmtpdServer m_smtp { m_certificates };
    // The AI card's own test, then the dry run's sorting and its one reply.
    FakeAiProvider m_ai { FakeAiOptions { .chat_texts = { "ready",
                                              R"([{"id": 1, "bucket": "needs_you", "reply": true, "reason": "asks for a price and a date"}])",
                                              "Hello Revi, I will send you a price and a date on Friday." } } };
    TempDir m_programs;
    TempDir m_walk;
};

TEST_F(WizardWalkProgramTest, TheWizardIsWalkedToTheDryRunsResultInASessionWhoseLanguageIsCUtf8)
{
    start_session(KeyringDaemon::Unlocked);
    json::Json const walk { { "aiUrl", m_ai.base_url() }, { "user", user }, { "password", password },
        { "imapPort", m_dovecot.plain_port() }, { "smtpPort", m_smtp.plain_port() } };
    auto const result_file = m_walk.path() / "result.json";
    auto& run = launch({},
        { { "LANG", "C.UTF-8" }, { "LC_ALL", "" }, { "LANGUAGE", "" }, { "LC_MESSAGES", "" }, { "LC_TIME", "" },
            { "LC_NUMERIC", "" }, { "WELKINOR_WALK_SCRIPT", WELKINOR_WIZARD_WALK }, { "WELKINOR_WALK_ARGUMENT", walk.dump() },
            { "WELKINOR_WALK_RESULT", result_file.string() } });

    ASSERT_TRUE(wait_until([&] { return std::filesystem::exists(result_file) || !run.running(); }, 240s))
        << "the walk did not end";
    ASSERT_TRUE(std::filesystem::exists(result_file)) << "the program ended before the walk did";
    auto const result = json::Json::parse(read_file_bytes(result_file));
    ASSERT_FALSE(result.contains("failure")) << result.dump(2);

    // The session's language reaches the page as no language tag at all.
    EXPECT_TRUE(result["language"] == "C" || result["language"] == "c" || result["language"] == "") << result["language"];
    EXPECT_TRUE(std::string(result["connected"]).starts_with("Connected. ")) << result["connected"];
    EXPECT_EQ(result["backsWhileOpen"], 1);
    EXPECT_TRUE(std::string(result["mailbox"]).starts_with(std::string(user) + " is connected.")) << result["mailbox"];
    EXPECT_EQ(result["summary"], "2 new: 1 need you (1 reply drafted), 0 worth knowing, 1 handled.");
    EXPECT_EQ(result["digest"],
        "🔴 Needs you (1)\n• Revi Rira: Quote for the roof — asks for a price and a date ✍ reply drafted\n"
        "⚪ Handled (1): 1 newsletter");
    EXPECT_EQ(result["drafts"],
        json::Json::parse(R"([{"to": "To revi@example.org", "subject": "Quote for the roof",)"
                          R"( "body": "Hello Revi, I will send you a price and a date on Friday."}])"));
    EXPECT_EQ(result["errors"], json::Json::array());
    // A dry run sends nothing.
    EXPECT_TRUE(m_smtp.messages().empty());
}

// Runs SQL with the sqlite3 program on a copy of `file` made alone, in a folder of its own, as a
// person who backs up the data file has it: no WAL beside it. The rows, one a line.
std::string query_alone(std::filesystem::path const& file, std::string const& sql, std::filesystem::path const& scratch)
{
    auto const copy = scratch / "copy" / "welkinor.db";
    std::filesystem::remove_all(copy.parent_path());
    std::filesystem::create_directories(copy.parent_path());
    std::filesystem::copy_file(file, copy);
    auto const run = run_tool({ "sqlite3", copy.string(), sql });
    EXPECT_EQ(run.exit_code, 0) << run.output;
    return run.output;
}

// Every table of the data file and its schema's version, one a line, as query_alone reads them.
constexpr char const* tables_and_version_query = "SELECT group_concat(name, ' ') FROM (SELECT name FROM sqlite_master "
                                                 "WHERE type = 'table' ORDER BY name); PRAGMA user_version;";
std::string const every_table_and_version = fmt::format(
    "ai_usage approvals connections invoices items jobs log runs sent settings\n{}\n", current_schema_version);

enum class QuitWay : unsigned char { TrayMenu, QuitAction, QuitOption, Terminate, Interrupt, HangUp };

class QuitProgramTest : public ProgramTest, public ::testing::WithParamInterface<QuitWay> {
protected:
    // Started as from a terminal, whatever this test was started with: SIGINT and SIGHUP at
    // their defaults.
    QuitProgramTest() { m_wrapper = { "env", "--default-signal=INT,HUP" }; }

    // Started minimized, up to its tray icon: the start's writes are all made by then.
    ProgramRun& start_up()
    {
        auto& run = launch({ "--minimized" });
        EXPECT_TRUE(wait_until([&] { return m_bus->name_has_owner(tray_item(run)); }, start_deadline));
        settle();
        return run;
    }

    std::string tray_item(ProgramRun const& run) const { return fmt::format("org.kde.StatusNotifierItem-{}-1", run.pid()); }

    // The tray's Quit, the Quit action the launcher's and the tray's Quit trigger over the bus,
    // "welkinor --quit" (the desktop file's Quit), SIGTERM as a session's end sends it, SIGINT as
    // Ctrl-C in its terminal sends it and SIGHUP as closing that terminal sends it.
    void quit(ProgramRun& run)
    {
        switch (GetParam()) {
        case QuitWay::TrayMenu:
            (void)m_bus->click_tray_menu_item(tray_item(run), 2);
            break;
        case QuitWay::QuitAction:
            (void)m_bus->activate_action(application_id, application_path, "quit");
            break;
        case QuitWay::QuitOption:
            EXPECT_EQ(launch({ "--quit" }).wait_exit(start_deadline), 0);
            break;
        case QuitWay::Terminate:
            ::kill(run.pid(), SIGTERM);
            break;
        case QuitWay::Interrupt:
            ::kill(run.pid(), SIGINT);
            break;
        case QuitWay::HangUp:
            ::kill(run.pid(), SIGHUP);
            break;
        }
        EXPECT_EQ(run.wait_exit(start_deadline), 0);
    }

    TempDir m_scratch;
};

std::string quit_way_name(::testing::TestParamInfo<QuitWay> const& param_info)
{
    switch (param_info.param) {
    case QuitWay::TrayMenu:
        return "TrayMenu";
    case QuitWay::QuitAction:
        return "QuitAction";
    case QuitWay::QuitOption:
        return "QuitOption";
    case QuitWay::Terminate:
        return "Terminate";
    case QuitWay::Interrupt:
        return "Interrupt";
    case QuitWay::HangUp:
        break;
    }
    return "HangUp";
}

INSTANTIATE_TEST_SUITE_P(Program, QuitProgramTest,
    ::testing::Values(QuitWay::TrayMenu, QuitWay::QuitAction, QuitWay::QuitOption, QuitWay::Terminate,
        QuitWay::Interrupt, QuitWay::HangUp),
    quit_way_name);

// The data card and the README say everything is in welkinor.db: after a quit, that file alone
// holds every table and the last write.
TEST_P(QuitProgramTest, TheDataFileAloneHoldsEverythingAfterAQuit)
{
    start_session(KeyringDaemon::Absent);
    // A new data file, made by this run alone: its schema and its job rows.
    quit(start_up());
    EXPECT_EQ(query_alone(data_file(),
                  fmt::format("{} SELECT group_concat(id, ' ') FROM (SELECT id FROM jobs ORDER BY id);", tables_and_version_query),
                  m_scratch.path()),
        fmt::format("{}{}\n", every_table_and_version, fmt::join(builtin_job_ids, " ")));

    // The next start's own write: a send cut off before goes back to waiting.
    {
        auto const data = make_test_data_state(data_file().parent_path(), DataFile::OnDisk);
        auto const seeded = data->db.with([](Database& db) {
            return db.exec("INSERT INTO approvals(job_id, kind, to_addr, status) VALUES ('inbox-triage', 'email', "
                           "'ann@example.com', 'sending')");
        });
        ASSERT_FALSE(seeded.is_error()) << seeded.error().text;
    }
    quit(start_up());
    EXPECT_EQ(query_alone(data_file(), "SELECT status || ' ' || error FROM approvals", m_scratch.path()),
        "pending Welkinor stopped while sending this. Check your Sent folder before approving it again.\n");
    EXPECT_FALSE(std::filesystem::exists(data_file().string() + "-wal"));
}

// A quit while an export holds the data file, with the connector off and its key never read: the
// data file is new, so the page shows the setup wizard (only the main page's connector card asks
// for the key), and the export is started through the page's bridge
// (tests/shell/walks/export_walk.js). Nothing before the close waits for the database: the
// connector's file and key are left as they were (none), and the data file alone is whole, whether
// the close got the file back from the export or gave up waiting for it.
TEST_F(ProgramTest, AQuitDuringAnExportLeavesTheUnreadConnectorKeyAloneAndTheDataFileWhole)
{
    start_session(KeyringDaemon::Absent);
    auto const downloads = use_downloads_folder();
    auto const data_folder = data_file().parent_path();
    ASSERT_FALSE(create_private_folder(data_folder).is_error());
    {
        // 400 log lines of 64 KB that hardly compress (random bytes as hex): a 26 MB file. Its
        // export (the copy, then deflating it into the archive on one thread) goes on for over a
        // second after the copy's file appears, where the quit begins within milliseconds of it.
        auto const data = make_test_data_state(data_folder, DataFile::OnDisk);
        auto const seeded = data->db.with([](Database& db) {
            return db.exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 400) "
                           "INSERT INTO log(level, source, message) SELECT 'info', 'export-test', hex(randomblob(32768)) FROM n");
        });
        ASSERT_FALSE(seeded.is_error()) << seeded.error().text;
    }
    TempDir const programs;
    TempDir const walk;
    TempDir const scratch;
    use_window_walker(programs.path());
    auto const result_file = walk.path() / "result.json";
    auto& run = launch({}, { { "WELKINOR_WALK_SCRIPT", WELKINOR_EXPORT_WALK }, { "WELKINOR_WALK_RESULT", result_file.string() } });

    // The export's copy "welkinor-export-<stamp>.db.tmp" is there from the start of the copy until
    // the archive is complete.
    auto const exporting = [&] {
        auto const names = names_in(downloads);
        return std::any_of(names.begin(), names.end(), [](std::string const& name) { return name.ends_with(".db.tmp"); });
    };
    ASSERT_TRUE(wait_until([&] { return exporting() || std::filesystem::exists(result_file) || !run.running(); },
        start_deadline))
        << "the export did not start";
    ASSERT_TRUE(exporting()) << "the export was not under way: " << read_file_bytes(result_file);
    ASSERT_EQ(::kill(run.pid(), SIGTERM), 0);
    EXPECT_EQ(run.wait_exit(start_deadline), 0);

    EXPECT_FALSE(std::filesystem::exists(data_folder / "mcp.json"));
    EXPECT_EQ(query_alone(data_file(),
                  fmt::format("PRAGMA quick_check; {} SELECT count(*) FROM log WHERE source = 'export-test';",
                      tables_and_version_query),
                  scratch.path()),
        fmt::format("ok\n{}400\n", every_table_and_version));
    // With what the WAL may still hold: no key was made.
    auto const reopened = make_test_data_state(data_folder, DataFile::OnDisk);
    auto const key = reopened->db.with([](Database& db) { return get_setting(db, "mcp.key"); });
    ASSERT_FALSE(key.is_error()) << key.error().text;
    EXPECT_EQ(key.value(), std::nullopt);
}

// Started with hang-ups ignored (`nohup`, so that closing its terminal leaves it running), the
// program keeps them ignored: a SIGHUP changes nothing, and the other ways still quit it.
TEST_F(ProgramTest, AProgramStartedIgnoringHangUpsRunsOnThroughOne)
{
    start_session(KeyringDaemon::Absent);
    m_wrapper = { "nohup" };
    auto& run = launch({ "--minimized" });
    ASSERT_TRUE(wait_until([&] { return m_bus->name_has_owner(application_id); }, start_deadline));
    settle();
    ASSERT_EQ(::kill(run.pid(), SIGHUP), 0);
    // Round trips through its main loop, where a hang-up it listened to would have quit it.
    settle();
    EXPECT_TRUE(run.running());
    ::kill(run.pid(), SIGTERM);
    EXPECT_EQ(run.wait_exit(start_deadline), 0) << run.log();
}

// The real program sends an approved mail through aiosmtpd and files its copy in Dovecot's Sent
// folder: the mailbox is connected and the item approved by a walk of its real page, through the
// page's bridge (tests/shell/walks/send_walk.js), with the wizard walk's peers and window walker.
class SentCopyProgramTest : public WizardWalkProgramTest {
protected:

    // Connects the mailbox and approves the waiting item #1 in a run with its window, and returns
    // that run once the send has been answered: the Sent copy is then on its way, still waiting
    // for its second look.
    ProgramRun& send_one()
    {
        start_session(KeyringDaemon::Unlocked);
        make_data_file();
        {
            auto const data = make_test_data_state(data_file().parent_path(), DataFile::OnDisk);
            auto const seeded = data->db.with([](Database& db) {
                return db.exec("INSERT INTO approvals(job_id, kind, to_addr, subject, body) "
                               "VALUES ('inbox-triage', 'email', 'sam@example.com', 'Lunch', 'Noon works.')");
            });
            EXPECT_FALSE(seeded.is_error()) << seeded.error().text;
        }
        json::Json const walk { { "user", user }, { "password", password }, { "imapPort", m_dovecot.plain_port() },
            { "smtpPort", m_smtp.plain_port() } };
        auto const result_file = m_walk.path() / "result.json";
        auto& run = launch({}, { { "WELKINOR_WALK_SCRIPT", WELKINOR_SEND_WALK }, { "WELKINOR_WALK_ARGUMENT", walk.dump() },
                                   { "WELKINOR_WALK_RESULT", result_file.string() } });
        EXPECT_TRUE(wait_until([&] { return std::filesystem::exists(result_file) || !run.running(); }, start_deadline));
        EXPECT_EQ(read_file_bytes(result_file), R"({"status":"sent"})");
        EXPECT_EQ(m_smtp.messages().size(), 1u);
        return run;
    }

    // The Message-ID the mail went out with.
    std::string sent_message_id()
    {
        auto const messages = m_smtp.messages();
        std::smatch id;
        if (messages.empty()
            || !std::regex_search(messages[0].bytes, id, std::regex("(^|\r\n)Message-ID: ([^\r\n]+)\r\n", std::regex::icase)))
            return "(none)";
        return id[2];
    }

    // How many messages of the Sent folder carry `message_id`, as another mail program finds them.
    int copies_in_sent(std::string const& message_id)
    {
        auto const run = run_tool({ "/usr/bin/python3", "-c", count_in_sent, std::to_string(m_dovecot.plain_port()), user,
            password, message_id });
        EXPECT_EQ(run.exit_code, 0) << run.output;
        return run.exit_code == 0 ? std::stoi(run.output) : -1;
    }

    static constexpr char const* count_in_sent = R"(
import imaplib, sys
port, user, password, message_id = sys.argv[1:5]
imap = imaplib.IMAP4('127.0.0.1', int(port))
imap.login(user, password)
status, _ = imap.select('Sent', readonly=True)
found = imap.uid('SEARCH', 'HEADER', 'Message-ID', message_id)[1][0].split() if status == 'OK' else []
print(len(found))
imap.logout()
)";

    TempDir m_scratch;
};

// Quit right after the send, while the copy waits between its two looks: quit lets it finish,
// and the next start files nothing more.
TEST_F(SentCopyProgramTest, AMailSentJustBeforeQuitHasItsCopyInSentOnce)
{
    auto& run = send_one();
    (void)m_bus->activate_action(application_id, application_path, "quit");
    EXPECT_EQ(run.wait_exit(start_deadline), 0);
    auto const message_id = sent_message_id();
    EXPECT_EQ(copies_in_sent(message_id), 1);
    EXPECT_EQ(query_alone(data_file(), "SELECT count(*) FROM sent WHERE copy_owed IS NOT NULL", m_scratch.path()), "0\n");

    auto& again = launch({ "--minimized" });
    ASSERT_TRUE(wait_until([&] { return m_bus->name_has_owner(application_id); }, start_deadline));
    settle();
    (void)m_bus->activate_action(application_id, application_path, "quit");
    EXPECT_EQ(again.wait_exit(start_deadline), 0);
    EXPECT_EQ(copies_in_sent(message_id), 1);
}

// A copy the end of the process cut off (here a kill, as a crash or a power cut would end it) is
// owed in the data file, and the next start files it, once.
TEST_F(SentCopyProgramTest, ACopyCutOffByTheEndOfTheProcessIsFiledOnceAtTheNextStart)
{
    auto& run = send_one();
    ::kill(run.pid(), SIGKILL);
    EXPECT_EQ(run.wait_exit(start_deadline), -1);
    auto const message_id = sent_message_id();
    // Killed in the pause between the two looks: nothing was filed yet.
    ASSERT_EQ(copies_in_sent(message_id), 0);

    auto& again = launch({ "--minimized" });
    EXPECT_TRUE(wait_until([&] { return copies_in_sent(message_id) == 1; }, start_deadline));
    (void)m_bus->activate_action(application_id, application_path, "quit");
    EXPECT_EQ(again.wait_exit(start_deadline), 0);
    EXPECT_EQ(copies_in_sent(message_id), 1);
    EXPECT_EQ(query_alone(data_file(), "SELECT count(*) FROM sent WHERE copy_owed IS NOT NULL", m_scratch.path()), "0\n");
}

}
}
