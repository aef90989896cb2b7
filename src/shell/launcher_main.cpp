// The welkinor program as the desktop and the person start it: a small launcher that starts the
// window program at once and then becomes the core (welkinor-core) in the same process. The core
// links some sixty libraries, and loading and relocating them takes a noticeable while before its
// first line runs; the window's start, which decides when the page first paints, no longer waits
// for that. The launcher itself loads next to nothing and decides nothing: the core still decides
// single-instance, then shows the started window, or lets it go unseen on a second launch (it
// shows its window only when its core asks).

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/standard_error.h"
#include "shell/command_line.h"
#include "shell/program_paths.h"
#include "shell/started_window.h"

extern char** environ;

namespace welkinor {

namespace {

struct Started {
    int core_end;
    pid_t pid;
};

// Starts the window program with its end of a new channel as descriptor 3, as the core does. On
// failure the core starts the window itself, as it would without the launcher.
std::optional<Started> start_window()
{
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0)
        return std::nullopt;
    auto const program = program_beside_this_one(window_program_name).string();
    auto const fd_text = std::to_string(window_channel_fd);
    char* argv[] = { const_cast<char*>(program.c_str()), const_cast<char*>(channel_fd_option), const_cast<char*>(fd_text.c_str()),
        const_cast<char*>(show_when_asked_option), nullptr };
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // dup2 leaves the copy open across exec; the pair's own descriptors close there.
    posix_spawn_file_actions_adddup2(&actions, ends[1], window_channel_fd);
    pid_t pid = 0;
    int const spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(ends[1]);
    if (spawned != 0) {
        ::close(ends[0]);
        return std::nullopt;
    }
    // The core's end stays open across the exec below.
    fcntl(ends[0], F_SETFD, 0);
    return Started { ends[0], pid };
}

}

}

int main(int argc, char** argv)
{
    using namespace welkinor;
    // Before anything can write a note; the core, which this process becomes, keeps it.
    ignore_broken_pipes();
    std::vector<std::string> const arguments(argv, argv + argc);
    // A variable left from elsewhere names no window of this launch.
    unsetenv(started_window_variable);
    // Only a start that shows its window starts one here; any other leaves it to the core.
    if (parse_command_line(arguments).shows_window_at_start()) {
        if (auto const window = start_window())
            setenv(started_window_variable, started_window_value(window->core_end, window->pid).c_str(), 1);
    }
    // The command line goes on unchanged, argv[0] included: the help text shows the name the
    // person typed, and the process is still "welkinor" to anyone who looks.
    auto const core = program_beside_this_one(core_program_name);
    execv(core.c_str(), argv);
    std::fprintf(stderr, "welkinor: cannot start %s: %s\n", core.c_str(), std::strerror(errno));
    return EXIT_FAILURE;
}
