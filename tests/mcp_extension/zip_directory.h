#pragma once

// The central directory of a ZIP archive as it stands in the bytes, with each entry's local
// header beside it: what a test checks where libzip would hide it (DOS date and time, method,
// mode, the order of the entries).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace welkinor::testing {

struct ZipDirectoryEntry {
    std::string name;
    std::uint16_t method;
    std::uint16_t dos_time;
    std::uint16_t dos_date;
    std::uint32_t external_attributes;
    std::uint16_t local_method;
    std::uint16_t local_dos_time;
    std::uint16_t local_dos_date;
};

// The entries in directory order, or nothing when the bytes are not a ZIP archive.
std::optional<std::vector<ZipDirectoryEntry>> read_zip_directory(std::string_view archive);

// An entry's uncompressed bytes, read through libzip; nothing when it is missing or unreadable.
std::optional<std::string> read_zip_entry(std::string_view archive, std::string const& name);

}
