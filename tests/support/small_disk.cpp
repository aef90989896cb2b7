/*
 * Mounts a tmpfs of a chosen size inside a mount namespace that only one short-lived thread owns,
 * and runs the caller's body on that thread. Setup failures come back as text instead of throwing.
 * `unavailable` is read only after join, so the thread has finished writing it. fill_disk_leaving
 * then cuts the free space of such a disk down to an exact amount.
 */
#include "support/small_disk.h"

#include <cerrno>
#include <cstring>
#include <thread>

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include "support/temp_dir.h"

namespace welkinor::testing {

std::string on_small_disk(std::size_t bytes, std::function<void(std::filesystem::path const&)> const& body)
{
    TempDir const mount_point;
    std::string unavailable;
    std::thread disk_thread([&] {
        // The thread otherwise shares its filesystem attributes with the whole process, so
        // CLONE_FS is unshared too.
        if (unshare(CLONE_NEWNS | CLONE_FS) != 0) {
            unavailable = fmt::format("no mount namespace of its own for a thread: {}", std::strerror(errno));
            return;
        }
        // Mounts made from here on stay inside this thread's namespace.
        if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            unavailable = fmt::format("mounts cannot be made private: {}", std::strerror(errno));
            return;
        }
        auto const options = fmt::format("size={},mode=0700", bytes);
        if (mount("welkinor-test", mount_point.path().c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
            unavailable = fmt::format("cannot mount a small file system: {}", std::strerror(errno));
            return;
        }
        // The body runs only when all three steps above succeeded; the mount is then detached
        // before the thread ends.
        body(mount_point.path());
        (void)umount2(mount_point.path().c_str(), MNT_DETACH);
    });
    disk_thread.join();
    return unavailable;
}

void fill_disk_leaving(std::filesystem::path const& folder, std::size_t left)
{
    struct statvfs disk {};
    ASSERT_EQ(statvfs(folder.c_str(), &disk), 0) << std::strerror(errno);
    // This is the space an unprivileged writer can still use: available blocks times the fragment
    // size.
    auto const free_bytes = static_cast<std::size_t>(disk.f_bavail) * disk.f_frsize;
    ASSERT_GE(free_bytes, left);
    auto const filler = folder / "filler";
    int const file = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(file, 0) << std::strerror(errno);
    // For example, 1048576 bytes free and `left` = 4096 gives a filler of 1044480 bytes.
    int const allocated = posix_fallocate(file, 0, static_cast<off_t>(free_bytes - left));
    ::close(file);
    ASSERT_EQ(allocated, 0) << std::strerror(allocated);
    ASSERT_EQ(statvfs(folder.c_str(), &disk), 0);
    ASSERT_EQ(static_cast<std::size_t>(disk.f_bavail) * disk.f_frsize, left);
}

}
