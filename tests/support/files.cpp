/*
 * Small file helpers for tests: read a whole file, read one line from a descriptor, and list a
 * folder's entry names.
 */
#include "support/files.h"

#include <cerrno>
#include <fstream>
#include <iterator>

#include <unistd.h>

namespace welkinor::testing {

std::string read_file_bytes(std::filesystem::path const& path)
{
    std::ifstream in(path, std::ios::binary);
    // A file that cannot be opened leaves the stream failed, and the iterator range is then empty.
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string read_line_from(int fd)
{
    std::string line;
    char c = 0;
    for (;;) {
        auto const got = ::read(fd, &c, 1);
        if (got < 0 && errno == EINTR)
            continue;
        // Reading one byte at a time consumes nothing past the newline; end of stream and errors
        // other than EINTR end the line as well.
        if (got <= 0 || c == '\n')
            return line;
        line += c;
    }
}

std::set<std::string> names_in(std::filesystem::path const& folder)
{
    std::set<std::string> names;
    for (auto const& entry : std::filesystem::directory_iterator(folder))
        names.insert(entry.path().filename().string());
    return names;
}

}
