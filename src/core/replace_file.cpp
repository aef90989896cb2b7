#include "core/replace_file.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace welkinor {

namespace {

Error system_error_text() { return Error { std::strerror(errno) }; }

Result<void> write_all(int file, std::string_view bytes)
{
    while (!bytes.empty()) {
        auto const written = ::write(file, bytes.data(), bytes.size());
        if (written < 0 && errno == EINTR)
            continue;
        if (written < 0)
            return system_error_text();
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return ok();
}

mode_t mode_of(FileAccess access) { return access == FileAccess::OwnerOnly ? 0600 : 0644; }

}

Result<void> replace_file(std::filesystem::path const& target, std::string_view bytes, FileAccess access)
{
    std::string const pattern = target.string() + ".XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    // mkostemp makes the file with O_EXCL and mode 0600, so it is private until it is complete.
    int const file = ::mkostemp(name.data(), O_CLOEXEC);
    if (file < 0)
        return system_error_text();
    auto written = ::fchmod(file, mode_of(access)) == 0 ? write_all(file, bytes) : system_error_text();
    if (::close(file) != 0 && !written.is_error())
        written = system_error_text();
    if (!written.is_error() && ::rename(name.data(), target.c_str()) != 0)
        written = system_error_text();
    if (written.is_error())
        ::unlink(name.data());
    return written;
}

}
