/*
 * Checks parse_command_line against tables of argument vectors, each beginning with the program
 * name, together with the result expected for each one. A loop compares the action, the smoke
 * folder, the window state and the unknown arguments. help_text is checked for its usage line and
 * for every option it has to name.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "shell/command_line.h"

namespace welkinor {
namespace {

TEST(CommandLine, SmokeFolderAndMinimized)
{
    struct Case {
        std::vector<std::string> arguments;
        std::optional<std::string> smoke_folder;
        WindowAtStart window;
    };
    // Options match case-sensitively: in the last case "--Smoke-Test" and "--MINIMIZED" set
    // nothing, so the defaults stay. In the "--smoke-test --minimized" case the word counts twice:
    // it is the folder, and the window still becomes Hidden.
    Case const cases[] = {
        { { "welkinor" }, std::nullopt, WindowAtStart::Shown },
        { { "welkinor", "--minimized" }, std::nullopt, WindowAtStart::Hidden },
        { { "welkinor", "--smoke-test", "/tmp/s" }, "/tmp/s", WindowAtStart::Shown },
        // Without a folder after it the option is ignored.
        { { "welkinor", "--smoke-test" }, std::nullopt, WindowAtStart::Shown },
        // Whatever follows is the folder, even another option.
        { { "welkinor", "--smoke-test", "--minimized" }, "--minimized", WindowAtStart::Hidden },
        // Only the first --smoke-test counts.
        { { "welkinor", "--smoke-test", "a", "--smoke-test", "b" }, "a", WindowAtStart::Shown },
        { { "welkinor", "--Smoke-Test", "a", "--MINIMIZED" }, std::nullopt, WindowAtStart::Shown },
    };
    for (auto const& test : cases) {
        auto const options = parse_command_line(test.arguments);
        EXPECT_EQ(options.action, LaunchAction::Run);
        // ASSERT ends the test at the first mismatch in presence, so the dereference below never
        // runs on an empty optional. The argument count only narrows down which case failed,
        // because several cases have the same length.
        ASSERT_EQ(options.smoke_folder.has_value(), test.smoke_folder.has_value()) << test.arguments.size();
        if (test.smoke_folder) {
            EXPECT_EQ(options.smoke_folder->string(), *test.smoke_folder);
        }
        EXPECT_EQ(options.window, test.window);
        // is_smoke_run has to agree with whether a folder was parsed, in every case.
        EXPECT_EQ(options.is_smoke_run(), test.smoke_folder.has_value());
    }
}

// "--help" ("-h"), "--version" and "--quit" end the process, except where they stand as the smoke folder;
// what is not known is collected, and the program refuses the command line for it.
TEST(CommandLine, HelpVersionAndUnknownOptions)
{
    struct Case {
        std::vector<std::string> arguments;
        LaunchAction action;
        std::optional<std::string> smoke_folder;
        std::vector<std::string> unknown;
    };
    // A worked case: in "--smoke-test --version --help", "--version" is taken as the folder, so
    // "--help" is the first action seen, which gives PrintHelp with the folder "--version".
    // Unknown words are collected without stopping the parse, so "-H --quit" still gives
    // QuitRunning.
    Case const cases[] = {
        { { "welkinor", "--help" }, LaunchAction::PrintHelp, std::nullopt, {} },
        { { "welkinor", "--version" }, LaunchAction::PrintVersion, std::nullopt, {} },
        { { "welkinor", "--minimized", "--version" }, LaunchAction::PrintVersion, std::nullopt, {} },
        // The first of the two wins.
        { { "welkinor", "--version", "--help" }, LaunchAction::PrintVersion, std::nullopt, {} },
        // Right after "--smoke-test" it is the folder, also after a later one.
        { { "welkinor", "--smoke-test", "--help" }, LaunchAction::Run, "--help", {} },
        { { "welkinor", "--smoke-test", "a", "--smoke-test", "--version" }, LaunchAction::Run, "a", {} },
        { { "welkinor", "--smoke-test", "--version", "--help" }, LaunchAction::PrintHelp, "--version", {} },
        { { "welkinor", "--quit" }, LaunchAction::QuitRunning, std::nullopt, {} },
        { { "welkinor", "--smoke-test", "--quit" }, LaunchAction::Run, "--quit", {} },
        { { "welkinor", "--frobnicate" }, LaunchAction::Run, std::nullopt, { "--frobnicate" } },
        { { "welkinor", "-h" }, LaunchAction::PrintHelp, std::nullopt, {} },
        { { "welkinor", "-h", "stray", "--minimized" }, LaunchAction::PrintHelp, std::nullopt, { "stray" } },
        { { "welkinor", "--qiut" }, LaunchAction::Run, std::nullopt, { "--qiut" } },
        { { "welkinor", "-H", "--quit" }, LaunchAction::QuitRunning, std::nullopt, { "-H" } },
        { { "welkinor", "--HELP", "--smoke-test", "s", "x" }, LaunchAction::Run, "s", { "--HELP", "x" } },
        { { "welkinor", "--smoke-test" }, LaunchAction::Run, std::nullopt, {} },
    };
    for (auto const& test : cases) {
        auto const options = parse_command_line(test.arguments);
        // Joining the arguments with spaces makes each failure message name its own case.
        std::string const line = fmt::format("{}", fmt::join(test.arguments, " "));
        EXPECT_EQ(options.action, test.action) << line;
        EXPECT_EQ(options.smoke_folder.has_value(), test.smoke_folder.has_value()) << line;
        // The value is compared only when both sides have one. A mismatch in presence is already
        // reported just above, and that EXPECT does not stop the loop.
        if (test.smoke_folder && options.smoke_folder) {
            EXPECT_EQ(options.smoke_folder->string(), *test.smoke_folder) << line;
        }
        EXPECT_EQ(options.unknown_arguments, test.unknown) << line;
    }
}

TEST(CommandLine, HelpTextNamesEveryOption)
{
    // The path given here has to appear right after "Usage: ".
    auto const text = help_text("/opt/w/welkinor");
    EXPECT_TRUE(text.starts_with("Usage: /opt/w/welkinor ")) << text;
    // Each option only has to appear somewhere in the text; neither its order nor its layout is
    // checked.
    for (auto const* option : { "--minimized", "--quit", "--smoke-test FOLDER", "-h, --help", "--version" })
        EXPECT_NE(text.find(option), std::string::npos) << option;
}

}
}
