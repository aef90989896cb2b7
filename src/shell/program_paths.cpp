/*
 * Finds a sibling program through the /proc/self/exe link, falling back to the bare name when that
 * link cannot be read.
 */
#include "shell/program_paths.h"

#include <system_error>

namespace welkinor {

std::filesystem::path program_beside_this_one(std::string_view name)
{
    std::error_code error;
    auto const self = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error)
        return std::filesystem::path(name);
    return self.parent_path() / name;
}

}
