// The welkinor program itself, started as a person's desktop would start it: on a real X display,
// with a session bus, a home folder and (where it matters) a keyring of its own for every test.

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <csignal>
#include <unistd.h>

#include "app/wizard_commands.h"
#include "bus_client.h"
#include "core/json.h"
#include "data/connections.h"
#include "data/settings.h"
#include "program_run.h"
#include "support/data_state_fixture.h"
#include "support/dovecot_server.h"
#include "support/fake_ai_provider.h"
#include "support/file_modes.h"
#include "support/files.h"
#include "support/keyring_session.h"
#include "support/tcp_test_peers.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"
#include "x_windows.h"

namespace welkinor::testing {
namespace {

using namespace std::chrono_literals;

constexpr char const* application_id = WELKINOR_APP_ID;
constexpr char const* application_path = "/com/bramblight/welkinor";
constexpr char const* window_title = "Welkinor";
// Bounds for things that take a moment (a web view starting); a healthy run is far inside them.
constexpr auto start_deadline = 60s;
// A smoke run gives its page 60 s to call the core and its checks 150 s in all.
constexpr auto smoke_deadline = 240s;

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
        argv.push_back(WELKINOR_PROGRAM);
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
                if (window.title == window_title)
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
                if (window.title == window_title)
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

    void TearDown() override
    {
        if (HasFailure()) {
            for (auto const& run : m_runs)
                ADD_FAILURE() << "output of process " << run->pid() << ":\n" << run->log();
        }
    }

    // What the program is started through, when not directly.
    std::vector<std::string> m_wrapper;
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
        { "--version", fmt::format("Welkinor {}\n", WELKINOR_VERSION) },
    };
    for (auto const& test : cases) {
        ProgramRun run({ WELKINOR_PROGRAM, test.option },
            { { "DISPLAY", "" }, { "WAYLAND_DISPLAY", "" }, { "DBUS_SESSION_BUS_ADDRESS", "" },
                { "HOME", home.path().string() } },
            m_logs / fmt::format("{}.log", test.option.substr(2)));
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

// An option the program does not know is named, and the program starts as usual.
TEST_F(ProgramTest, AnUnknownOptionIsNamedAndTheProgramStarts)
{
    start_session(KeyringDaemon::Absent);
    auto& run = launch({ "--frobnicate", "--minimized" });
    ASSERT_TRUE(wait_until([&] { return m_bus->name_has_owner(application_id) && std::filesystem::exists(data_file()); },
        start_deadline));
    EXPECT_NE(run.log().find("welkinor: ignoring unknown option '--frobnicate'"), std::string::npos) << run.log();
    EXPECT_TRUE(run.running());
    (void)m_bus->activate_action(application_id, application_path, "quit");
    EXPECT_EQ(run.wait_exit(start_deadline), 0);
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
    auto const downloads = home / "Downloads";
    std::filesystem::create_directories(downloads);
    std::filesystem::create_directories(home / ".config");
    std::ofstream(home / ".config" / "user-dirs.dirs") << "XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n";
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

}
}
