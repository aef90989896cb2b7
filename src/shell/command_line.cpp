/*
 * Turns argv into LaunchOptions with a scan for --minimized followed by one pass over the rest,
 * and formats the help text. Unknown arguments are collected here, not rejected, and the caller
 * decides to refuse the command line.
 */
#include "shell/command_line.h"

#include <algorithm>

#include <fmt/format.h>

namespace welkinor {

LaunchOptions parse_command_line(std::vector<std::string> const& arguments)
{
    LaunchOptions options;
    // The start-at-login entry's option counts wherever it stands.
    if (std::find(arguments.begin(), arguments.end(), "--minimized") != arguments.end())
        options.window = WindowAtStart::Hidden;

    // Index 0 is the program name and is skipped.
    for (std::size_t i = 1; i < arguments.size(); ++i) {
        auto const& argument = arguments[i];
        // A trailing "--smoke-test" with nothing after it matches here and is dropped, so it never
        // lands in unknown_arguments.
        if (argument == "--smoke-test") {
            // The next argument is the folder whatever it looks like; only the first one is used.
            if (i + 1 < arguments.size()) {
                if (!options.smoke_folder)
                    options.smoke_folder = std::filesystem::path(arguments[i + 1]);
                // The folder argument is skipped even when a folder was already taken, so a second
                // "--smoke-test X" consumes X as well.
                ++i;
            }
        } else if (argument == "--help" || argument == "-h" || argument == "--version" || argument == "--quit") {
            // Only the first of these options sets the action: "--version --help" prints the
            // version.
            if (options.action == LaunchAction::Run)
                options.action = argument == "--help" || argument == "-h" ? LaunchAction::PrintHelp
                    : argument == "--version"         ? LaunchAction::PrintVersion
                                                      : LaunchAction::QuitRunning;
        } else if (argument != "--minimized") {
            // "--minimized" was handled by the scan above, so it is skipped here rather than
            // counted as unknown.
            options.unknown_arguments.push_back(argument);
        }
    }
    return options;
}

std::string help_text(std::string const& program)
{
    // `program` fills the usage line's placeholder.
    return fmt::format(
        "Usage: {} [--minimized]\n"
        "\n"
        "Welkinor runs AI assistants for routine office work on this computer.\n"
        "\n"
        "Options:\n"
        "  --minimized          start in the tray without opening the window\n"
        "  --quit               ask the running Welkinor to quit, then end\n"
        "  --smoke-test FOLDER  check the installation, write the report into FOLDER and end\n"
        "  -h, --help           print this text and end\n"
        "  --version            print the version and end\n",
        program);
}

}
