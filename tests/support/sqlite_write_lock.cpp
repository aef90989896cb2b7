/*
 * Keeps a sqlite3 process holding a database's write lock by talking to it over two pipes.
 * run_until writes statements plus a SELECT of a marker word, then reads sqlite3's output until
 * that word comes back as a line or m_limit passes. The constructor sends BEGIN IMMEDIATE and
 * release sends COMMIT. stop closes both pipes so sqlite3 reaches the end of its input, then reaps
 * it.
 */
#include "support/sqlite_write_lock.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include "support/keyring_session.h"

namespace welkinor::testing {

namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void fail(std::string const& what)
{
    throw std::runtime_error("sqlite3 write lock: " + what);
}

struct PipeEnds {
    int read = -1;
    int write = -1;
};

// O_CLOEXEC closes these descriptors in any program started by exec.
PipeEnds make_pipe()
{
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0)
        fail(fmt::format("no pipe: {}", std::strerror(errno)));
    return { ends[0], ends[1] };
}

}

SqliteWriteLock::SqliteWriteLock(std::filesystem::path const& database, std::chrono::milliseconds limit)
    : m_limit(limit)
{
    auto const input = make_pipe();
    auto const output = make_pipe();
    try {
        m_pid = spawn_program({ "sqlite3", "-batch", database.string() }, nullptr, input.read, output.write,
            STDERR_FILENO);
    } catch (...) {
        for (int fd : { input.read, input.write, output.read, output.write })
            ::close(fd);
        throw;
    }
    ::close(input.read);
    ::close(output.write);
    m_input = input.write;
    m_output = output.read;
    try {
        // sqlite3 handles its input in order, so the marker line appears only after BEGIN
        // IMMEDIATE has been processed.
        run_until("BEGIN IMMEDIATE;\n", "locked");
    } catch (...) {
        // A constructor that throws runs no destructor, so the pipes and the process are cleaned
        // up here.
        stop();
        throw;
    }
}

SqliteWriteLock::~SqliteWriteLock() { stop(); }

void SqliteWriteLock::stop()
{
    if (m_input >= 0)
        ::close(m_input);
    m_input = -1;
    if (m_output >= 0)
        ::close(m_output);
    m_output = -1;
    if (m_pid > 0) {
        int status = 0;
        // Nothing signals sqlite3: it ends by itself once its input is closed. waitpid is retried
        // when a signal interrupts it.
        while (::waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {
        }
    }
    m_pid = -1;
}

void SqliteWriteLock::release()
{
    run_until("COMMIT;\n", "released");
}

void SqliteWriteLock::run_until(char const* statements, char const* marker)
{
    // For example, release sends COMMIT; followed by SELECT 'released'; and sqlite3 answers with
    // the line released.
    auto const script = fmt::format("{}SELECT '{}';\n", statements, marker);
    // Loops because write may take only part of the script.
    for (std::string_view rest = script; !rest.empty();) {
        auto const written = ::write(m_input, rest.data(), rest.size());
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            fail(fmt::format("cannot write to sqlite3: {}", std::strerror(errno)));
        rest.remove_prefix(static_cast<std::size_t>(written));
    }

    auto const expected = std::string(marker) + "\n";
    auto const deadline = Clock::now() + m_limit;
    std::string said;
    while (said.find(expected) == std::string::npos) {
        // Rounding up counts a remainder such as 0.4 ms as 1 ms, so it is not treated as expired.
        auto const left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0)
            fail(fmt::format("sqlite3 did not print {} in time; it printed: {}", marker, said));
        pollfd readable { m_output, POLLIN, 0 };
        // A timeout or a poll error goes back to the deadline check.
        if (::poll(&readable, 1, static_cast<int>(left.count())) <= 0)
            continue;
        char buffer[256];
        auto const got = ::read(m_output, buffer, sizeof buffer);
        if (got == 0)
            fail(fmt::format("sqlite3 ended before printing {}; it printed: {}", marker, said));
        // A failed read is dropped and the loop tries again.
        if (got > 0)
            said.append(buffer, static_cast<std::size_t>(got));
    }
}

}
