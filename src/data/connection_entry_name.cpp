#include "data/connection_entry_name.h"

#include <charconv>
#include <optional>

#include <fmt/format.h>

#include "platform/system.h"

namespace welkinor {

namespace {

constexpr std::string_view name_prefix = "connection-";
// 128 bits: drawn anew for every secret stored, never met twice.
constexpr std::size_t random_part_bytes = 16;

// The parts of a name of either form that carries an identity.
struct EntryNameParts {
    std::int64_t id { 0 };
    std::string_view file;
    // Empty in the last version's form.
    std::string_view random_part;
};

std::string name_of(std::int64_t id, std::string_view file, std::string_view random_part)
{
    if (random_part.empty())
        return fmt::format("{}{}@{}", name_prefix, id, file);
    return fmt::format("{}{}@{}.{}", name_prefix, id, file, random_part);
}

std::optional<EntryNameParts> parse(std::string_view entry)
{
    if (!entry.starts_with(name_prefix))
        return std::nullopt;
    auto const at = entry.find('@');
    if (at == std::string_view::npos)
        return std::nullopt;
    EntryNameParts parts;
    auto const digits = entry.substr(name_prefix.size(), at - name_prefix.size());
    if (std::from_chars(digits.data(), digits.data() + digits.size(), parts.id).ec != std::errc())
        return std::nullopt;
    auto const rest = entry.substr(at + 1);
    auto const dot = rest.find('.');
    parts.file = rest.substr(0, dot);
    if (dot != std::string_view::npos) {
        parts.random_part = rest.substr(dot + 1);
        // An identity is 32 hexadecimal digits, and so is the random part.
        if (!is_data_file_id(parts.random_part))
            return std::nullopt;
    }
    if (!is_data_file_id(parts.file))
        return std::nullopt;
    // Only the name the parts give back: no sign, no leading zero, nothing after the digits.
    if (name_of(parts.id, parts.file, parts.random_part) != entry)
        return std::nullopt;
    return parts;
}

}

Result<std::string> new_connection_entry_name(std::int64_t id, DataFileId const& file)
{
    return name_of(id, file.hex, TRY(random_hex(random_part_bytes)));
}

bool is_own_entry_name(std::string_view entry, std::int64_t id, DataFileId const& file)
{
    auto const parts = parse(entry);
    return parts && parts->id == id && parts->file == file.hex && !parts->random_part.empty();
}

bool is_entry_of_data_file(std::string_view entry, DataFileId const& file)
{
    auto const parts = parse(entry);
    return parts && parts->file == file.hex;
}

}
