/*
 * Runs a program under test as a child process and reads processes from /proc. read_stat parses a
 * process's state and parent, and listed_processes, descendants_of and process_exists build on it.
 * ProgramRun opens the log file and /dev/null, builds the environment from environ plus the
 * requested changes, and starts the child through spawn_program. Only reap records the exit code,
 * and running, wait_exit and the destructor all go through it, so the child is waited for once.
 */
#include "program_run.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <stdexcept>

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/files.h"
#include "support/keyring_session.h"
#include "support/wait_until.h"

// POSIX declares environ in no header, so it is declared here.
extern char** environ;

namespace welkinor::testing {

namespace {

// The defaults stand for a process whose stat was not read.
struct ProcessStat {
    pid_t parent { 0 };
    char state { '?' };
};

// /proc/PID/stat: "pid (name) state ppid ...", where the name may hold spaces and parentheses.
std::optional<ProcessStat> read_stat(pid_t pid)
{
    std::ifstream file(fmt::format("/proc/{}/stat", pid));
    std::string text;
    if (!std::getline(file, text))
        return std::nullopt;
    // Searching from the end finds the last ')', so a name that itself holds parentheses or spaces
    // is skipped whole. For "12 (a) x) S 1 ...", the scan starts at " S 1".
    auto const name_end = text.rfind(')');
    if (name_end == std::string::npos)
        return std::nullopt;
    ProcessStat stat;
    int parent = 0;
    // The leading blank skips whitespace before the state letter and the parent pid; fewer than
    // two fields read gives nothing.
    if (std::sscanf(text.c_str() + name_end + 1, " %c %d", &stat.state, &parent) != 2)
        return std::nullopt;
    stat.parent = parent;
    return stat;
}

}

std::vector<pid_t> listed_processes()
{
    std::vector<pid_t> listed;
    std::error_code error;
    // With the error_code constructor, a /proc that cannot be opened yields an empty list instead
    // of an exception.
    for (auto const& entry : std::filesystem::directory_iterator("/proc", error)) {
        auto const name = entry.path().filename().string();
        // Only names made all of digits are processes; entries such as "self" are skipped.
        if (!name.empty() && name.find_first_not_of("0123456789") == std::string::npos)
            listed.push_back(std::stoi(name));
    }
    return listed;
}

std::vector<pid_t> descendants_of(pid_t pid)
{
    // Children are keyed by their parent pid. Zombies are left out, and a process that ends
    // between the listing and its stat read fails read_stat and is skipped.
    std::multimap<pid_t, pid_t> children;
    for (auto const child : listed_processes()) {
        if (auto const stat = read_stat(child); stat && stat->state != 'Z')
            children.emplace(stat->parent, child);
    }
    std::vector<pid_t> found;
    std::vector<pid_t> pending { pid };
    // A depth-first work list: each popped pid adds its children to both the result and the list.
    // With 10 having children 11 and 12, and 12 having 13, the result for 10 holds 11, 12 and 13
    // but never 10 itself.
    while (!pending.empty()) {
        auto const parent = pending.back();
        pending.pop_back();
        auto const [first, last] = children.equal_range(parent);
        for (auto it = first; it != last; ++it) {
            found.push_back(it->second);
            pending.push_back(it->second);
        }
    }
    return found;
}

bool process_exists(pid_t pid)
{
    auto const stat = read_stat(pid);
    return stat && stat->state != 'Z';
}

namespace {

std::vector<std::string> changed_environment(EnvironmentChanges const& changes)
{
    std::map<std::string, std::string> variables;
    for (char** entry = environ; *entry; ++entry) {
        std::string_view const text(*entry);
        auto const equals = text.find('=');
        if (equals != std::string_view::npos)
            variables[std::string(text.substr(0, equals))] = std::string(text.substr(equals + 1));
    }
    for (auto const& [name, value] : changes) {
        // An empty value removes the variable, so a change cannot set a variable to the empty
        // string.
        if (value.empty())
            variables.erase(name);
        else
            variables[name] = value;
    }
    std::vector<std::string> result;
    // The map keeps each name once and sorted, and a later change to the same name overrides an
    // earlier one.
    for (auto const& [name, value] : variables)
        result.push_back(name + "=" + value);
    return result;
}

}

ProgramRun::ProgramRun(std::vector<std::string> const& argv, EnvironmentChanges const& changes, std::filesystem::path log)
    : m_log(std::move(log))
{
    // Close-on-exec keeps these descriptors out of any program started later. Both are closed here
    // after the spawn, whether or not it threw.
    int const out = ::open(m_log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    int const in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (out < 0 || in < 0) {
        // The errno text is taken before the close calls, which may change errno. Closing -1 just
        // fails.
        auto const reason = std::strerror(errno);
        ::close(out);
        ::close(in);
        throw std::runtime_error(fmt::format("could not open the streams of {}: {}", argv[0], reason));
    }
    auto variables = changed_environment(changes);
    try {
        m_pid = spawn_program(argv, &variables, in, out, out);
    } catch (...) {
        ::close(out);
        ::close(in);
        throw;
    }
    ::close(out);
    ::close(in);
}

ProgramRun::~ProgramRun()
{
    // Once the child has been reaped its pid is no longer this run's, so it is not signalled.
    if (m_exit_code)
        return;
    kill(m_pid, SIGKILL);
    // A blocking wait after SIGKILL makes sure no zombie outlives the object.
    reap(0);
}

bool ProgramRun::reap(int options)
{
    int status = 0;
    pid_t got = -1;
    // A wait interrupted by a signal is retried.
    do {
        got = waitpid(m_pid, &status, options);
    } while (got < 0 && errno == EINTR);
    // With WNOHANG a running child gives 0, and any error gives -1; both report that nothing was
    // reaped.
    if (got != m_pid)
        return false;
    // A child that was not reaped through exit, such as one ended by a signal, is recorded as -1.
    m_exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return true;
}

bool ProgramRun::running()
{
    // Once an exit code is recorded, waitpid is never called again.
    return !m_exit_code && !reap(WNOHANG);
}

std::optional<int> ProgramRun::wait_exit(std::chrono::milliseconds deadline)
{
    wait_until([&] { return !running(); }, deadline);
    // If the deadline passes first, the empty optional tells the caller the program is still
    // running.
    return m_exit_code;
}

std::string ProgramRun::log() const
{
    return read_file_bytes(m_log);
}

}
