#pragma once

#include <filesystem>
#include <set>
#include <string>

namespace welkinor::testing {

// The file's bytes; empty when it does not exist.
std::string read_file_bytes(std::filesystem::path const& path);

// One line read from `fd` a byte at a time, without its line end; what came before the end of
// the stream when it ends first (empty when nothing did).
std::string read_line_from(int fd);

// The names of the entries directly inside `folder` (files and folders alike).
std::set<std::string> names_in(std::filesystem::path const& folder);

}
