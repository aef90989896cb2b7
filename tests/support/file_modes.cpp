/*
 * Makes chmod-style read-only modes binding even for a test run as root. FileModesHonoured removes
 * CAP_DAC_OVERRIDE and CAP_DAC_READ_SEARCH from the calling thread's effective set through raw
 * capget/capset. It then checks that a 0444 file now refuses an open for writing, and keeps the
 * reason in m_unavailable when it does not. Its destructor puts the bits back only when the
 * constructor removed them. set_modes walks a tree and sets folder and file modes, and
 * ReadOnlyFolder applies read-only modes on construction and 0755/0644 on destruction.
 */
#include "support/file_modes.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <utility>

#include <fcntl.h>
#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "support/temp_dir.h"

namespace welkinor::testing {

namespace {

// Both capability numbers are below 32, so this mask needs only the first 32-bit word, data[0].
constexpr std::uint32_t taken_capabilities = (1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH);

struct Capabilities {
    // Version 3 with pid 0, which the kernel takes as the calling thread; version 3 carries its
    // sets in _LINUX_CAPABILITY_U32S_3 words.
    __user_cap_header_struct header { _LINUX_CAPABILITY_VERSION_3, 0 };
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] {};
};

bool read_capabilities(Capabilities& capabilities)
{
    return syscall(SYS_capget, &capabilities.header, capabilities.data) == 0;
}

bool write_capabilities(Capabilities& capabilities)
{
    // capset writes the effective, permitted and inheritable sets as they stand in data, so
    // callers read first and change only the bits they mean to.
    return syscall(SYS_capset, &capabilities.header, capabilities.data) == 0;
}

// Whether a file without write permission can be opened for writing by this thread.
std::string check_modes_hold()
{
    TempDir folder;
    auto const file = folder / "read-only";
    // O_EXCL makes the probe file new, and the 0444 mode only applies after creation, so this
    // first write open succeeds whether or not modes hold.
    int created = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0444);
    if (created < 0)
        return std::string("cannot make the check file: ") + std::strerror(errno);
    ::close(created);
    // The real test: any failure here, not only EACCES, counts as the modes holding and returns
    // the empty string.
    int const opened = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
    if (opened < 0)
        return {};
    ::close(opened);
    return "a read-only file still takes writes on this thread";
}

}

FileModesHonoured::FileModesHonoured()
{
    Capabilities capabilities;
    // m_dropped stays false on this path, so the destructor restores nothing.
    if (!read_capabilities(capabilities)) {
        m_unavailable = std::string("cannot read this thread's capabilities: ") + std::strerror(errno);
        return;
    }
    // When neither bit is effective (an ordinary user) nothing is dropped, but the probe below
    // still runs.
    if (capabilities.data[0].effective & taken_capabilities) {
        capabilities.data[0].effective &= ~taken_capabilities;
        if (!write_capabilities(capabilities)) {
            m_unavailable = std::string("cannot give up the capability to override file modes: ") + std::strerror(errno);
            return;
        }
        // Set only after capset succeeded, so the destructor never adds back bits this object did
        // not remove.
        m_dropped = true;
    }
    // The probe runs on this thread after the drop, so it reports what this thread can now do.
    m_unavailable = check_modes_hold();
}

FileModesHonoured::~FileModesHonoured()
{
    if (!m_dropped)
        return;
    Capabilities capabilities;
    if (read_capabilities(capabilities)) {
        // Only bits still in the permitted set are re-added, since capset refuses effective bits
        // outside it; a failed capset is ignored here.
        capabilities.data[0].effective |= taken_capabilities & capabilities.data[0].permitted;
        (void)write_capabilities(capabilities);
    }
}

void set_modes(std::filesystem::path const& path, std::filesystem::perms folder_mode, std::filesystem::perms file_mode)
{
    // Children get their modes before the folder itself, so a folder mode without write bits does
    // not stop the walk from changing what is inside it.
    if (std::filesystem::is_directory(path)) {
        for (auto const& entry : std::filesystem::directory_iterator(path))
            set_modes(entry.path(), folder_mode, file_mode);
        std::filesystem::permissions(path, folder_mode);
    } else {
        std::filesystem::permissions(path, file_mode);
    }
}

ReadOnlyFolder::ReadOnlyFolder(std::filesystem::path folder, std::filesystem::perms folder_mode)
    : m_folder(std::move(folder))
{
    set_modes(m_folder, folder_mode, std::filesystem::perms(0444));
}

ReadOnlyFolder::~ReadOnlyFolder()
{
    // These restore modes are fixed and do not depend on the modes the tree had before.
    set_modes(m_folder, std::filesystem::perms(0755), std::filesystem::perms(0644));
}

}
