#pragma once

// Replacing a file whole: the bytes go into a new file beside the target, which is then renamed
// over it. A reader (or a person opening the file) sees the old file or the new one, never a
// part, and a failure leaves the old file as it was.

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "core/result.h"

namespace welkinor {

enum class FileAccess {
    // 0600: the file holds a secret, or what the person has not chosen to hand on.
    OwnerOnly,
    // 0644: a file made for the person to open and hand on.
    Everyone,
};

// The new file of a replacement, open for writing: "<target>.XXXXXX" (six letters or digits,
// made anew so nothing planted there is followed). It is created with O_EXCL and mode 0600 and
// only then given the access's mode, so at no moment can anyone read it whom the finished file
// does not let. It is removed unless it was put in place. Every error is the system's text for
// the step that failed.
class WorkFile {
public:
    static Result<WorkFile> create(std::filesystem::path target, FileAccess access);

    WorkFile(WorkFile&& other) noexcept;
    WorkFile& operator=(WorkFile&& other) noexcept;
    ~WorkFile();

    Result<void> write(std::string_view bytes);
    // Moves where the next write goes, as lseek(2) does with `whence`; the new place.
    Result<std::uint64_t> seek(std::int64_t offset, int whence);
    // Closes the file and renames it over the target; on failure it is removed.
    Result<void> put_in_place();

private:
    WorkFile(std::filesystem::path target, std::filesystem::path path, int file);
    void discard() noexcept;

    std::filesystem::path m_target;
    std::filesystem::path m_path;
    int m_file { -1 };
};

// Creates or replaces `target` with `bytes` through a WorkFile.
Result<void> replace_file(std::filesystem::path const& target, std::string_view bytes, FileAccess access);

}
