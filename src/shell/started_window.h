#pragma once

// The window process the launcher starts before it becomes the core (launcher_main.cpp), and how
// it tells the core about it: an environment variable the core reads and removes at once (the
// command line stays the person's own, as ps and the help text show it). The core is the
// window's parent (the launcher became it), so it alone can check the process and reap it.

#include <chrono>
#include <optional>
#include <string>
#include <sys/types.h>

namespace welkinor {

// "<channel descriptor> <process id>".
inline constexpr char const* started_window_variable = "WELKINOR_STARTED_WINDOW";
// What the launcher starts the window program with: it loads its page at once and shows its
// window when the core asks, so a second launch's window is ended unseen.
inline constexpr char const* show_when_asked_option = "--show-when-asked";

// The launcher's window process: the core's end of its channel and its process id. Owns the
// descriptor: a window that is not taken over is let go (it sees the channel close and ends).
class StartedWindow {
public:
    StartedWindow(int channel_fd, pid_t pid);
    ~StartedWindow();
    StartedWindow(StartedWindow&& other) noexcept;
    StartedWindow& operator=(StartedWindow&&) = delete;
    StartedWindow(StartedWindow const&) = delete;
    StartedWindow& operator=(StartedWindow const&) = delete;

    pid_t pid() const { return m_pid; }
    // Gives up the descriptor to the one that takes the channel over.
    int release_channel();

private:
    int m_channel_fd;
    pid_t m_pid;
};

// How long a window that a start which goes no further ends is given to go on SIGTERM before it is
// killed.
inline constexpr std::chrono::milliseconds STARTED_WINDOW_END_WAIT { 2000 };

// For a start that goes no further (another core has the data folder): the window it started must
// not outlive it, nor print into the terminal once the prompt is back. Closes the channel, sends
// SIGTERM, then SIGKILL once `limit` has passed, and returns when the process has ended and been
// reaped.
void end_started_window(StartedWindow window, std::chrono::steady_clock::duration limit = STARTED_WINDOW_END_WAIT);

// The variable's value as the launcher sets it.
std::string started_window_value(int channel_fd, pid_t pid);

// Reads and removes the variable, and returns the window it names when its channel is a socket
// and its process a running child of this process. Anything else is not a window this process
// started and is left alone. Before any other thread exists.
std::optional<StartedWindow> take_started_window();

}
