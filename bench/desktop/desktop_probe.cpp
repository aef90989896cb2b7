// Starts one desktop program, measures it from outside and stops it again:
//   - the time from process start until its window shows a painted page (read from the X server);
//   - the memory of the program and every process it started (its web processes, its window
//     process) once the page has painted and memory has settled: PSS, private, and counted without
//     sharing (smaps.h), each in total and per process;
//   - with --close-to-tray, the same after its window is closed the way a window manager closes
//     it (WM_DELETE_WINDOW), for a program that keeps running in the tray;
//   - with --reopen N as well, the same again after N rounds of opening the window by launching the
//     program again (the running one shows its window), waiting for the painted page and closing it:
//     what opening and closing leaves behind.
// Prints one line of name=value figures. scripts/bench-desktop.sh runs it for each program and run.
//
//   welkinor_desktop_probe [--close-to-tray [--reopen N]] [--log FILE] [--snapshot FILE.ppm] [--timeout SECONDS]
//                          -- PROGRAM [ARGUMENT...]
// --snapshot keeps what the window showed right after it counted as painted.

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "paint_watch.h"
#include "process_tree.h"
#include "x_windows.h"

namespace welkinor::bench {

namespace {

using namespace std::chrono_literals;

struct Options {
    enum class Tray {
        Skip,
        CloseWindowToTray,
    };
    Tray tray { Tray::Skip };
    int reopen { 0 };
    std::string log { "/dev/null" };
    std::optional<std::filesystem::path> snapshot;
    std::chrono::seconds timeout { 60 };
    std::vector<std::string> program;
};

// When memory counts as settled: the same processes and a total that moved less than
// max(settle_fraction, settle_floor_kib) over `settle_samples` samples in a row.
struct SettleRule {
    std::chrono::milliseconds first_wait { 2000 };
    std::chrono::milliseconds interval { 500 };
    int settle_samples { 3 };
    double settle_fraction { 0.01 };
    long settle_floor_kib { 512 };
    std::chrono::seconds bound { 30 };
};

// The program's process group, for the signal handler: a stopped benchmark takes its program along.
volatile sig_atomic_t program_group = 0;

void stop_on_signal(int)
{
    if (program_group > 0)
        kill(-program_group, SIGKILL);
    _exit(3);
}

Result<Options> parse_options(int argc, char** argv)
{
    Options options;
    int index = 1;
    for (; index < argc; ++index) {
        std::string_view const argument = argv[index];
        if (argument == "--") {
            ++index;
            break;
        }
        if (argument == "--close-to-tray") {
            options.tray = Options::Tray::CloseWindowToTray;
        } else if (argument == "--reopen" && index + 1 < argc) {
            options.reopen = std::atoi(argv[++index]);
        } else if (argument == "--log" && index + 1 < argc) {
            options.log = argv[++index];
        } else if (argument == "--snapshot" && index + 1 < argc) {
            options.snapshot = argv[++index];
        } else if (argument == "--timeout" && index + 1 < argc) {
            options.timeout = std::chrono::seconds(std::atoi(argv[++index]));
        } else {
            return Error::format("unknown option {}", argument);
        }
    }
    for (; index < argc; ++index)
        options.program.emplace_back(argv[index]);
    if (options.program.empty())
        return Error { "no program given after --" };
    if (options.timeout.count() <= 0)
        return Error { "--timeout needs a positive number of seconds" };
    if (options.reopen < 0 || (options.reopen > 0 && options.tray != Options::Tray::CloseWindowToTray))
        return Error { "--reopen needs a count of at least 0 and --close-to-tray" };
    return options;
}

enum class Launch {
    // The program, in a process group of its own (so that it can be stopped with all it started).
    First,
    // The program launched again while it runs: it hands over to the running one and ends.
    Again,
};

// Starts the program, which dies with this process; its output goes to `log`.
Result<pid_t> start_program(std::vector<std::string> const& program, std::string const& log, Launch launch)
{
    int const truncate = launch == Launch::First ? O_TRUNC : O_APPEND;
    int const out = ::open(log.c_str(), O_WRONLY | O_CREAT | truncate | O_CLOEXEC, 0600);
    if (out < 0)
        return Error::format("cannot open {}: {}", log, std::strerror(errno));
    std::vector<char*> argv;
    for (auto const& argument : program)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    pid_t const parent = getpid();
    pid_t const pid = fork();
    if (pid < 0) {
        ::close(out);
        return Error::format("fork: {}", std::strerror(errno));
    }
    if (pid == 0) {
        if (launch == Launch::First)
            setpgid(0, 0);
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent)
            _exit(127);
        int const in = ::open("/dev/null", O_RDONLY);
        dup2(in, STDIN_FILENO);
        dup2(out, STDOUT_FILENO);
        dup2(out, STDERR_FILENO);
        execvp(argv[0], argv.data());
        std::fprintf(stderr, "cannot start %s: %s\n", argv[0], std::strerror(errno));
        _exit(127);
    }
    ::close(out);
    if (launch == Launch::First) {
        setpgid(pid, pid);
        program_group = pid;
    }
    return pid;
}

// Collects every ended child: the program, and (this process being their subreaper) the processes
// it started once they are orphaned.
void reap_children()
{
    while (waitpid(-1, nullptr, WNOHANG) > 0) { }
}

bool running(pid_t pid)
{
    reap_children();
    return kill(pid, 0) == 0;
}

// The program's main window: the largest viewable top-level window it or a process it started
// (a window process of its own) shows.
std::optional<testing::ShownWindow> main_window(testing::XScreen& screen, pid_t pid)
{
    std::optional<testing::ShownWindow> largest;
    for (auto const process : process_tree(pid, list_processes())) {
        for (auto const& window : screen.shown_windows(process))
            if (!largest || window.width * window.height > largest->width * largest->height)
                largest = window;
    }
    return largest;
}

struct Sample {
    TreeMemory memory;
    enum class State {
        Settled,
        StillMoving,
    };
    State state { State::StillMoving };
};

bool close_enough(TreeMemory const& a, TreeMemory const& b, SettleRule const& rule)
{
    long const band = std::max(rule.settle_floor_kib, static_cast<long>(rule.settle_fraction * static_cast<double>(a.pss_kib)));
    return a.processes == b.processes && std::labs(a.pss_kib - b.pss_kib) <= band;
}

Result<Sample> settled_memory(pid_t pid, SettleRule const& rule)
{
    std::this_thread::sleep_for(rule.first_wait);
    auto const bound = Clock::now() + rule.bound;
    Sample sample { TRY(tree_memory(pid, getpid())), Sample::State::StillMoving };
    int steady = 0;
    while (Clock::now() < bound) {
        std::this_thread::sleep_for(rule.interval);
        reap_children();
        auto next = TRY(tree_memory(pid, getpid()));
        steady = close_enough(sample.memory, next, rule) ? steady + 1 : 0;
        sample.memory = std::move(next);
        if (steady >= rule.settle_samples) {
            sample.state = Sample::State::Settled;
            break;
        }
    }
    return sample;
}

std::string figures(std::string_view prefix, Sample const& sample)
{
    auto const settled = sample.state == Sample::State::Settled ? "yes" : "no";
    auto text = fmt::format(" {0}_pss_kib={1} {0}_private_kib={2} {0}_unshared_kib={3} {0}_processes={4} {0}_settled={5}",
        prefix, sample.memory.pss_kib, sample.memory.private_kib, sample.memory.unshared_kib, sample.memory.processes,
        settled);
    // Per process: "open.pss.WebKitWebProcess=123 open.private.WebKitWebProcess=45".
    for (auto const& [label, kib] : sample.memory.pss_kib_by_label)
        text += fmt::format(" {}.pss.{}={}", prefix, label, kib);
    for (auto const& [label, kib] : sample.memory.private_kib_by_label)
        text += fmt::format(" {}.private.{}={}", prefix, label, kib);
    return text;
}

// Asks the program to end, then ends whatever of its group is left; only processes of its own
// group are signalled.
void stop_program(pid_t pid)
{
    kill(pid, SIGTERM);
    auto const patience = Clock::now() + 10s;
    while (Clock::now() < patience && !group_members(pid, list_processes()).empty()) {
        reap_children();
        std::this_thread::sleep_for(20ms);
    }
    kill(-pid, SIGKILL);
    auto const end = Clock::now() + 5s;
    while (Clock::now() < end && !group_members(pid, list_processes()).empty()) {
        reap_children();
        std::this_thread::sleep_for(20ms);
    }
    program_group = 0;
}

Result<testing::ShownWindow> wait_for_window(testing::XScreen& screen, pid_t pid, Clock::time_point deadline)
{
    while (true) {
        if (auto window = main_window(screen, pid))
            return *window;
        if (!running(pid))
            return Error { "the program ended without showing a window" };
        if (Clock::now() >= deadline)
            return Error { "no window before the time-out" };
        std::this_thread::sleep_for(5ms);
    }
}

// Closes the window as a window manager does and waits until it is gone, the program still running.
Result<void> close_to_tray(testing::XScreen& screen, pid_t pid, testing::ShownWindow const& window,
    std::chrono::seconds timeout)
{
    screen.request_close(window.id);
    auto const deadline = Clock::now() + timeout;
    while (main_window(screen, pid)) {
        if (Clock::now() >= deadline)
            return Error::format("the window was still shown {} s after it was closed", timeout.count());
        std::this_thread::sleep_for(20ms);
    }
    if (!running(pid))
        return Error { "the program ended when its window was closed instead of staying in the tray" };
    return {};
}

// One round: the program launched again shows the window; once its page has painted it is closed.
Result<void> reopen_and_close(Options const& options, testing::XScreen& screen, PaintWatch& watch, pid_t pid)
{
    auto const deadline = Clock::now() + options.timeout;
    pid_t const again = TRY(start_program(options.program, options.log, Launch::Again));
    auto const window = TRY(wait_for_window(screen, pid, deadline));
    TRY(watch.wait_for_content(window.id, deadline, [&] { return running(pid); }));
    TRY(close_to_tray(screen, pid, window, options.timeout));
    // The second launch has ended long since; a launch that hangs is a fault worth reporting.
    while (waitpid(again, nullptr, WNOHANG) == 0) {
        if (Clock::now() >= deadline)
            return Error { "the second launch did not end" };
        std::this_thread::sleep_for(20ms);
    }
    return {};
}

Result<std::string> measure(Options const& options, testing::XScreen& screen, PaintWatch& watch, pid_t pid,
    Clock::time_point start)
{
    auto const deadline = start + options.timeout;
    auto const window = TRY(wait_for_window(screen, pid, deadline));
    auto const mapped = Clock::now();
    TRY(watch.wait_for_content(window.id, deadline, [&] { return running(pid); }));
    auto const painted = Clock::now();
    if (options.snapshot)
        TRY(watch.save_snapshot(window.id, *options.snapshot));

    auto const to_ms = [&](Clock::time_point moment) {
        return std::chrono::duration_cast<std::chrono::milliseconds>(moment - start).count();
    };
    SettleRule const rule;
    auto line = fmt::format("window_ms={} paint_ms={}", to_ms(mapped), to_ms(painted));
    line += figures("open", TRY(settled_memory(pid, rule)));

    if (options.tray == Options::Tray::CloseWindowToTray) {
        TRY(close_to_tray(screen, pid, window, options.timeout));
        line += figures("tray", TRY(settled_memory(pid, rule)));
    }
    if (options.reopen > 0) {
        for (int round = 0; round < options.reopen; ++round)
            TRY(reopen_and_close(options, screen, watch, pid));
        line += figures("reopened", TRY(settled_memory(pid, rule)));
    }
    return line;
}

Result<std::string> run(Options const& options)
{
    // Orphaned web processes come to this process, so none outlives the benchmark unseen.
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    testing::XScreen screen;
    auto watch = TRY(PaintWatch::open());
    auto const start = Clock::now();
    pid_t const pid = TRY(start_program(options.program, options.log, Launch::First));
    auto line = measure(options, screen, watch, pid, start);
    stop_program(pid);
    return line;
}

}

}

int main(int argc, char** argv)
{
    for (int const signal : { SIGINT, SIGTERM, SIGHUP })
        std::signal(signal, welkinor::bench::stop_on_signal);
    auto options = welkinor::bench::parse_options(argc, argv);
    if (options.is_error()) {
        std::fprintf(stderr, "welkinor_desktop_probe: %s\n", options.error().text.c_str());
        return 2;
    }
    try {
        auto line = welkinor::bench::run(options.value());
        if (line.is_error()) {
            std::fprintf(stderr, "welkinor_desktop_probe: %s\n", line.error().text.c_str());
            return 1;
        }
        std::printf("%s\n", line.value().c_str());
        return 0;
    } catch (std::exception const& error) {
        // XScreen throws when there is no display.
        std::fprintf(stderr, "welkinor_desktop_probe: %s\n", error.what());
        return 1;
    }
}
