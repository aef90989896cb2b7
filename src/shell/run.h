#pragma once

// Process start, the run loop and the exit.

#include <filesystem>
#include <functional>
#include <string>

#include "core/result.h"
#include "shell/command_line.h"
#include "shell/desktop_application.h"

namespace welkinor {

struct ShellHooks {
    std::string application_id;
    std::string version;
    Dispatch dispatch;
    // Runs once on the main thread when the loop is ready; an error abandons the start.
    std::function<Result<void>(DesktopApplication&, LaunchOptions const&)> setup;
    // The exit event: the last thing before the process ends with its code.
    std::function<void(DesktopApplication&)> on_exit;
    LinkOpener::Launch launch_link { launch_default_handler };
    // The program that shows the window, started on Open.
    std::filesystem::path window_program { window_program_beside_this_one() };
};

// Returns only the exit code of a process that ends without running (a second launch, a failed
// start); a running instance ends the process itself with the code of its exit, without waiting
// for background work.
int run_app(int argc, char** argv, ShellHooks hooks);

}
