/*
 * Reads a ZIP archive held in memory in two ways. read_zip_directory walks the end record and the
 * central directory by hand, taking each entry's raw method, DOS time and date and external
 * attributes along with the same fields from its local header. read_zip_entry opens the bytes
 * through libzip and returns one entry's uncompressed contents. Fields are read little-endian
 * through little, u16 and u32, each record is bounds-checked before it is read, and any mismatch
 * gives an empty result.
 */
#include "zip_directory.h"

#include <memory>

#include <zip.h>

namespace welkinor::testing {

namespace {

constexpr std::uint32_t end_signature = 0x06054b50;
constexpr std::uint32_t central_signature = 0x02014b50;
constexpr std::uint32_t local_signature = 0x04034b50;
constexpr std::size_t end_size = 22;
constexpr std::size_t central_size = 46;
constexpr std::size_t local_size = 30;

// Assembles width bytes starting at at, taking the highest byte first so the first byte ends up
// lowest: bytes 0x34 0x12 give 0x1234. The caller keeps at + width inside bytes.
std::uint32_t little(std::string_view bytes, std::size_t at, std::size_t width)
{
    std::uint32_t value = 0;
    for (std::size_t index = width; index-- > 0;)
        value = (value << 8) | static_cast<unsigned char>(bytes[at + index]);
    return value;
}

std::uint16_t u16(std::string_view bytes, std::size_t at) { return static_cast<std::uint16_t>(little(bytes, at, 2)); }
std::uint32_t u32(std::string_view bytes, std::size_t at) { return little(bytes, at, 4); }

struct Discard {
    // Closes an archive without writing anything back to its source.
    void operator()(zip_t* archive) const { zip_discard(archive); }
};

}

std::optional<std::vector<ZipDirectoryEntry>> read_zip_directory(std::string_view archive)
{
    // The archives read here carry no comment, so the end record closes the file.
    if (archive.size() < end_size || u32(archive, archive.size() - end_size) != end_signature)
        return std::nullopt;
    auto const end = archive.size() - end_size;
    // Offset 10 of the end record holds the total entry count, and offset 16 holds where the
    // central directory starts. A count of zero gives an empty list, not nothing.
    auto const count = u16(archive, end + 10);
    std::size_t at = u32(archive, end + 16);
    std::vector<ZipDirectoryEntry> entries;
    for (std::size_t index = 0; index < count; ++index) {
        // Each central record and its name must end before the end record begins.
        if (at + central_size > end || u32(archive, at) != central_signature)
            return std::nullopt;
        auto const name_length = u16(archive, at + 28);
        auto const extra_length = u16(archive, at + 30);
        auto const comment_length = u16(archive, at + 32);
        // Offset 42 of a central record points at the entry's local header, which must carry its
        // own signature.
        std::size_t const local = u32(archive, at + 42);
        if (at + central_size + name_length > end || local + local_size > archive.size()
            || u32(archive, local) != local_signature)
            return std::nullopt;
        entries.push_back(ZipDirectoryEntry {
            .name = std::string(archive.substr(at + central_size, name_length)),
            .method = u16(archive, at + 10),
            .dos_time = u16(archive, at + 12),
            .dos_date = u16(archive, at + 14),
            .external_attributes = u32(archive, at + 38),
            .local_method = u16(archive, local + 8),
            .local_dos_time = u16(archive, local + 10),
            .local_dos_date = u16(archive, local + 12),
        });
        // Steps over the name, extra field and comment to reach the next central record.
        at += central_size + name_length + extra_length + comment_length;
    }
    return entries;
}

std::optional<std::string> read_zip_entry(std::string_view archive, std::string const& name)
{
    zip_error_t error;
    zip_error_init(&error);
    // With freep 0 libzip does not take the caller's bytes, so archive must outlive every use
    // below.
    zip_source_t* source = zip_source_buffer_create(archive.data(), archive.size(), 0, &error);
    if (!source)
        return std::nullopt;
    std::unique_ptr<zip_t, Discard> const opened(zip_open_from_source(source, ZIP_RDONLY | ZIP_CHECKCONS, &error));
    zip_error_fini(&error);
    if (!opened) {
        // After a failed open the source still belongs to the caller and is freed here. Once the
        // open succeeds, the archive owns the source.
        zip_source_free(source);
        return std::nullopt;
    }
    zip_stat_t stat;
    // The size must be known before reading, since it sizes the buffer.
    if (zip_stat(opened.get(), name.c_str(), ZIP_FL_ENC_RAW, &stat) != 0 || !(stat.valid & ZIP_STAT_SIZE))
        return std::nullopt;
    zip_file_t* file = zip_fopen(opened.get(), name.c_str(), ZIP_FL_ENC_RAW);
    if (!file)
        return std::nullopt;
    std::string bytes(stat.size, '\0');
    auto const read = zip_fread(file, bytes.data(), bytes.size());
    zip_fclose(file);
    // A short read counts as a failure.
    if (read < 0 || static_cast<zip_uint64_t>(read) != stat.size)
        return std::nullopt;
    return bytes;
}

}
