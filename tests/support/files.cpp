#include "support/files.h"

#include <fstream>
#include <iterator>

namespace welkinor::testing {

std::string read_file_bytes(std::filesystem::path const& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

}
