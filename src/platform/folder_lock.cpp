#include "platform/folder_lock.h"

#include <cerrno>
#include <cstring>
#include <utility>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "platform/folders.h"

namespace welkinor {

FolderLock::FolderLock(int fd)
    : m_fd(fd)
{
}

FolderLock::FolderLock(FolderLock&& other) noexcept
    : m_fd(std::exchange(other.m_fd, -1))
{
}

FolderLock& FolderLock::operator=(FolderLock&& other) noexcept
{
    if (this != &other) {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = std::exchange(other.m_fd, -1);
    }
    return *this;
}

FolderLock::~FolderLock()
{
    // Closing the only descriptor of the open file lets go of its lock.
    if (m_fd >= 0)
        ::close(m_fd);
}

Result<std::optional<FolderLock>> lock_folder(std::filesystem::path const& folder)
{
    TRY(create_private_folder(folder));
    auto const path = folder / folder_lock_file_name;
    int const fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0)
        return Error::format("Welkinor could not open {}: {}", path.string(), std::strerror(errno));
    // flock, not a record lock (fcntl): a second open of the file in this same process is refused
    // as well, and the lock goes only with this descriptor.
    int result = 0;
    do {
        result = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (result != 0 && errno == EINTR);
    if (result == 0)
        return std::optional<FolderLock>(FolderLock(fd));
    int const failure = errno;
    ::close(fd);
    if (failure == EWOULDBLOCK)
        return std::optional<FolderLock>();
    return Error::format("Welkinor could not lock {}: {}", path.string(), std::strerror(failure));
}

}
