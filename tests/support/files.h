#pragma once

#include <filesystem>
#include <string>

namespace welkinor::testing {

// The file's bytes; empty when it does not exist.
std::string read_file_bytes(std::filesystem::path const& path);

}
