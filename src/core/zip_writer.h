#pragma once

// Writing ZIP archives that do not depend on when or where they were made: every entry is
// deflated, carries one fixed date and time, and is a plain file readable by all (mode 0644).
// The export archive and the desktop extension bundle are both written through here.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string_view>

#include "core/replace_file.h"
#include "core/result.h"

struct zip;
struct zip_source;

namespace welkinor {

struct ArchiveFile;

// A date and time as a ZIP entry stores it: MS-DOS fields in local time, no zone.
struct ZipStamp {
    int year;   // 1980 to 2107
    int month;  // 1 to 12
    int day;    // 1 to 31
    int hour;   // 0 to 23
    int minute; // 0 to 59
    int second; // 0 to 58; DOS time counts in steps of two seconds

    std::uint16_t dos_date() const;
    std::uint16_t dos_time() const;
};

class ZipWriter {
public:
    // Starts an archive for `target`. It is written into a WorkFile beside the target, readable
    // as `access` says from the moment it exists, and renamed over the target only in close(), so
    // a failure never leaves a half-written archive (nor spoils an archive already there).
    static Result<ZipWriter> create(std::filesystem::path const& target, ZipStamp stamp, FileAccess access);

    ZipWriter(ZipWriter&&) noexcept;
    ZipWriter& operator=(ZipWriter&&) noexcept;
    ~ZipWriter();

    // Adds an entry in the order of the calls. The bytes or the file are read only in close():
    // `bytes` must stay alive until then.
    Result<void> add_bytes(char const* name, std::string_view bytes);
    Result<void> add_file(char const* name, std::filesystem::path const& file);

    // Compresses and writes every entry, then puts the archive in place.
    Result<void> close();

private:
    struct Discard {
        void operator()(zip* archive) const;
    };

    ZipWriter(ArchiveFile* file, zip* archive, ZipStamp stamp);
    Result<void> add(char const* name, ::zip_source* source);

    // Where libzip writes the archive: the archive owns it and frees it with itself.
    ArchiveFile* m_file;
    std::unique_ptr<zip, Discard> m_archive;
    ZipStamp m_stamp;
};

}
