#include <gtest/gtest.h>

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
        ASSERT_EQ(options.smoke_folder.has_value(), test.smoke_folder.has_value()) << test.arguments.size();
        if (test.smoke_folder) {
            EXPECT_EQ(options.smoke_folder->string(), *test.smoke_folder);
        }
        EXPECT_EQ(options.window, test.window);
        EXPECT_EQ(options.is_smoke_run(), test.smoke_folder.has_value());
    }
}

}
}
