#pragma once

// One run of a program under test as a child process: its own environment, its output in a log
// file, and it never outlives the test (killed by its pid when the object goes).

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <sys/types.h>

namespace welkinor::testing {

using EnvironmentChanges = std::vector<std::pair<std::string, std::string>>;

// Every process /proc lists now, zombies included.
std::vector<pid_t> listed_processes();
// The processes `pid` started, and the ones they started, as /proc shows them now.
std::vector<pid_t> descendants_of(pid_t pid);
// Whether a process `pid` exists (a zombie counts as gone).
bool process_exists(pid_t pid);

class ProgramRun {
public:
    // Starts `argv` with this process's environment changed by `changes` (set, or removed when the
    // value is empty); standard output and error go to `log`. Throws when it cannot be started.
    ProgramRun(std::vector<std::string> const& argv, EnvironmentChanges const& changes, std::filesystem::path log);
    ~ProgramRun();
    ProgramRun(ProgramRun const&) = delete;
    ProgramRun& operator=(ProgramRun const&) = delete;

    pid_t pid() const { return m_pid; }
    bool running();
    // The exit code once the program has ended within `deadline`; -1 for a signal; none while
    // it is still running.
    std::optional<int> wait_exit(std::chrono::milliseconds deadline);
    // What the program printed so far, for failure messages.
    std::string log() const;

private:
    bool reap(int options);

    std::filesystem::path m_log;
    pid_t m_pid { -1 };
    std::optional<int> m_exit_code;
};

}
