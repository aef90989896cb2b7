#include "shell/command_line.h"

#include <algorithm>

namespace welkinor {

LaunchOptions parse_command_line(std::vector<std::string> const& arguments)
{
    LaunchOptions options;
    auto const smoke = std::find(arguments.begin(), arguments.end(), "--smoke-test");
    if (smoke != arguments.end() && std::next(smoke) != arguments.end())
        options.smoke_folder = std::filesystem::path(*std::next(smoke));
    if (std::find(arguments.begin(), arguments.end(), "--minimized") != arguments.end())
        options.window = WindowAtStart::Hidden;
    return options;
}

}
