#pragma once

// What the command line asks for. Only our own options are read; GApplication is given
// argv[0] alone, since it refuses options it does not know.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace welkinor {

enum class WindowAtStart {
    Shown,
    // "--minimized": the start-at-login entry passes it; the program starts in the tray.
    Hidden,
};

// What the process does: run as the program, or print a text and end at once.
enum class LaunchAction {
    Run,
    PrintHelp,
    PrintVersion,
    // "--quit": ask the running instance to quit (the launcher's Quit action), then end.
    QuitRunning,
};

struct LaunchOptions {
    LaunchAction action { LaunchAction::Run };
    // Present means smoke mode: the argument right after the first "--smoke-test".
    std::optional<std::filesystem::path> smoke_folder;
    WindowAtStart window { WindowAtStart::Shown };
    // The token the desktop started this process with (see launch_token.h); not from argv.
    std::string launch_token;
    // Arguments the program does not know, in order. Any of them refuses the whole command line:
    // a mistyped "--quit" must not open the window instead.
    std::vector<std::string> unknown_arguments;

    bool is_smoke_run() const { return smoke_folder.has_value(); }
    // A plain start that shows the window at once: not a text, --quit, a smoke run or the start
    // at login.
    bool shows_window_at_start() const
    {
        return action == LaunchAction::Run && unknown_arguments.empty() && !is_smoke_run() && window == WindowAtStart::Shown;
    }
};

// `arguments` includes argv[0]. "--smoke-test" as the last argument is ignored; only the first
// "--smoke-test" counts, and whatever follows it is the folder (even "--minimized" or "--help").
// "--help" (or "-h"), "--version" and "--quit" end the process once done; the first of them wins.
LaunchOptions parse_command_line(std::vector<std::string> const& arguments);

// The text "--help" prints, naming `program` as the command.
std::string help_text(std::string const& program);

}
