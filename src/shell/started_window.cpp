#include "shell/started_window.h"

#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdlib>
#include <utility>

#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace welkinor {

namespace {

template <typename Number>
std::optional<Number> whole_number(std::string const& text)
{
    Number value {};
    auto const [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

bool is_socket(int fd)
{
    struct stat status {};
    return fstat(fd, &status) == 0 && S_ISSOCK(status.st_mode);
}

// waitpid answers 0 only for a child of this process that is still running.
bool is_running_child(pid_t pid)
{
    int status = 0;
    return waitpid(pid, &status, WNOHANG) == 0;
}

}

StartedWindow::StartedWindow(int channel_fd, pid_t pid)
    : m_channel_fd(channel_fd)
    , m_pid(pid)
{
}

StartedWindow::~StartedWindow()
{
    if (m_channel_fd >= 0)
        ::close(m_channel_fd);
}

StartedWindow::StartedWindow(StartedWindow&& other) noexcept
    : m_channel_fd(std::exchange(other.m_channel_fd, -1))
    , m_pid(other.m_pid)
{
}

int StartedWindow::release_channel() { return std::exchange(m_channel_fd, -1); }

void end_started_window(StartedWindow window, std::chrono::steady_clock::duration limit)
{
    if (int const channel = window.release_channel(); channel >= 0)
        ::close(channel);
    // The window is this process's child and not reaped before the end of this function, so its
    // pid names it throughout. Its descriptor becomes readable when it ends, without reaping it.
    pid_t const pid = window.pid();
    // By the system call: glibc 2.36's <sys/pidfd.h> declares pidfd_open without C linkage.
    int const ended = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    ::kill(pid, SIGTERM);
    pollfd watch { ended, POLLIN, 0 };
    auto const wait = std::chrono::ceil<std::chrono::milliseconds>(limit).count();
    // Without the descriptor (an old kernel) there is no bounded wait: it is killed at once.
    if (ended < 0 || ::poll(&watch, 1, static_cast<int>(wait)) != 1)
        ::kill(pid, SIGKILL);
    if (ended >= 0)
        ::close(ended);
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) { }
}

std::string started_window_value(int channel_fd, pid_t pid) { return std::to_string(channel_fd) + " " + std::to_string(pid); }

std::optional<StartedWindow> take_started_window()
{
    char const* set = std::getenv(started_window_variable);
    std::string const value = set ? set : "";
    // Nothing this process starts inherits it.
    unsetenv(started_window_variable);
    auto const space = value.find(' ');
    if (space == std::string::npos)
        return std::nullopt;
    auto const fd = whole_number<int>(value.substr(0, space));
    auto const pid = whole_number<pid_t>(value.substr(space + 1));
    // Descriptors 0 to 2 are the standard streams, never a channel.
    if (!fd || *fd < 3 || !is_socket(*fd))
        return std::nullopt;
    // A window that has ended already leaves its channel behind: let it go.
    StartedWindow window(*fd, pid.value_or(0));
    if (!pid || *pid <= 0 || !is_running_child(*pid))
        return std::nullopt;
    return window;
}

}
