#pragma once

// One core per data folder. The single-instance guard on the session bus cannot see a core that
// runs without a bus or on another one (a second login of the same person), and two cores on one
// data file would each run the scheduler and send what the other sends. The core holds an
// advisory lock (flock) on a file in the data folder for its whole life; the kernel lets go of it
// when the process ends however it ends, so a killed core never keeps the next start out.

#include <filesystem>
#include <optional>

#include "core/result.h"

namespace welkinor {

// The lock's file in the data folder. Deleting the data leaves it alone.
inline constexpr char const* folder_lock_file_name = "welkinor.lock";

// A held lock; moving keeps it, destroying it lets go.
class FolderLock {
public:
    explicit FolderLock(int fd);
    FolderLock(FolderLock&& other) noexcept;
    FolderLock& operator=(FolderLock&& other) noexcept;
    ~FolderLock();
    FolderLock(FolderLock const&) = delete;
    FolderLock& operator=(FolderLock const&) = delete;

private:
    int m_fd;
};

// Takes the lock of `folder`, creating the folder (mode 0700) and the file when missing, without
// waiting: none when another process holds it. An error when it cannot be taken at all (a folder
// that cannot be made or written). The descriptor is not passed on to programs this one starts.
Result<std::optional<FolderLock>> lock_folder(std::filesystem::path const& folder);

}
