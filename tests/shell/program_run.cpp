#include "program_run.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <map>
#include <stdexcept>

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/files.h"
#include "support/keyring_session.h"
#include "support/wait_until.h"

extern char** environ;

namespace welkinor::testing {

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
        if (value.empty())
            variables.erase(name);
        else
            variables[name] = value;
    }
    std::vector<std::string> result;
    for (auto const& [name, value] : variables)
        result.push_back(name + "=" + value);
    return result;
}

}

ProgramRun::ProgramRun(std::vector<std::string> const& argv, EnvironmentChanges const& changes, std::filesystem::path log)
    : m_log(std::move(log))
{
    int const out = ::open(m_log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    int const in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (out < 0 || in < 0) {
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
    if (m_exit_code)
        return;
    kill(m_pid, SIGKILL);
    reap(0);
}

bool ProgramRun::reap(int options)
{
    int status = 0;
    pid_t got = -1;
    do {
        got = waitpid(m_pid, &status, options);
    } while (got < 0 && errno == EINTR);
    if (got != m_pid)
        return false;
    m_exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return true;
}

bool ProgramRun::running()
{
    return !m_exit_code && !reap(WNOHANG);
}

std::optional<int> ProgramRun::wait_exit(std::chrono::milliseconds deadline)
{
    wait_until([&] { return !running(); }, deadline);
    return m_exit_code;
}

std::string ProgramRun::log() const
{
    return read_file_bytes(m_log);
}

}
