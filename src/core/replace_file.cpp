/*
 * Replaces a file whole through a new sibling file: create makes the sibling with mkostemp and
 * sets its mode, write and seek fill it, and put_in_place closes it and renames it over the
 * target. Until put_in_place runs, discard closes the descriptor and unlinks the sibling; the
 * destructor and move assignment both call it, so an early return at any step leaves no stray
 * file. replace_file runs create, write and put_in_place in that order.
 */
#include "core/replace_file.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace welkinor {

namespace {

// Must run straight after the failing call, before anything else can change errno.
Error system_error_text() { return Error { std::strerror(errno) }; }

mode_t mode_of(FileAccess access) { return access == FileAccess::OwnerOnly ? 0600 : 0644; }

}

WorkFile::WorkFile(std::filesystem::path target, std::filesystem::path path, int file)
    : m_target(std::move(target))
    , m_path(std::move(path))
    , m_file(file)
{
}

// The moved-from object is left with an empty path and descriptor -1, so its destructor's discard
// does nothing.
WorkFile::WorkFile(WorkFile&& other) noexcept
    : m_target(std::exchange(other.m_target, {}))
    , m_path(std::exchange(other.m_path, {}))
    , m_file(std::exchange(other.m_file, -1))
{
}

WorkFile& WorkFile::operator=(WorkFile&& other) noexcept
{
    if (this != &other) {
        // This object's own unfinished file is removed before it takes over the other's.
        discard();
        m_target = std::exchange(other.m_target, {});
        m_path = std::exchange(other.m_path, {});
        m_file = std::exchange(other.m_file, -1);
    }
    return *this;
}

WorkFile::~WorkFile() { discard(); }

Result<WorkFile> WorkFile::create(std::filesystem::path target, FileAccess access)
{
    std::string const pattern = target.string() + ".XXXXXX";
    // mkostemp rewrites the six X's in place, so it needs a writable NUL-terminated buffer;
    // "a.json" becomes "a.json.XXXXXX" here.
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    // mkostemp makes the file with O_EXCL and mode 0600, whatever the umask.
    int const file = ::mkostemp(name.data(), O_CLOEXEC);
    if (file < 0)
        return system_error_text();
    // Built before fchmod so that, if fchmod fails, returning the error destroys work and its
    // destructor unlinks the new file.
    WorkFile work(std::move(target), std::filesystem::path(name.data()), file);
    if (::fchmod(file, mode_of(access)) != 0)
        return system_error_text();
    return work;
}

Result<void> WorkFile::write(std::string_view bytes)
{
    while (!bytes.empty()) {
        // write may take fewer bytes than asked; the loop drops what was written and tries again,
        // and retries on EINTR.
        auto const written = ::write(m_file, bytes.data(), bytes.size());
        if (written < 0 && errno == EINTR)
            continue;
        if (written < 0)
            return system_error_text();
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return ok();
}

Result<std::uint64_t> WorkFile::seek(std::int64_t offset, int whence)
{
    auto const place = ::lseek(m_file, offset, whence);
    if (place < 0)
        return system_error_text();
    return static_cast<std::uint64_t>(place);
}

Result<void> WorkFile::put_in_place()
{
    // The descriptor is taken out first so discard never closes it again, whether close succeeds
    // or not.
    int const file = std::exchange(m_file, -1);
    // rename is skipped when close fails; the error text is that of whichever call failed.
    if (::close(file) != 0 || ::rename(m_path.c_str(), m_target.c_str()) != 0) {
        auto failed = system_error_text();
        ::unlink(m_path.c_str());
        m_path.clear();
        return failed;
    }
    // An empty path tells discard the file is no longer ours to remove: it is now the target.
    m_path.clear();
    return ok();
}

void WorkFile::discard() noexcept
{
    if (m_file >= 0)
        ::close(std::exchange(m_file, -1));
    if (!m_path.empty()) {
        ::unlink(m_path.c_str());
        m_path.clear();
    }
}

Result<void> replace_file(std::filesystem::path const& target, std::string_view bytes, FileAccess access)
{
    auto work = TRY(WorkFile::create(target, access));
    TRY(work.write(bytes));
    return work.put_in_place();
}

}
