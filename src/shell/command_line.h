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

struct LaunchOptions {
    // Present means smoke mode: the argument right after the first "--smoke-test".
    std::optional<std::filesystem::path> smoke_folder;
    WindowAtStart window { WindowAtStart::Shown };

    bool is_smoke_run() const { return smoke_folder.has_value(); }
};

// `arguments` includes argv[0]. "--smoke-test" as the last argument is ignored; only the first
// "--smoke-test" counts, and whatever follows it is the folder (even "--minimized").
LaunchOptions parse_command_line(std::vector<std::string> const& arguments);

}
