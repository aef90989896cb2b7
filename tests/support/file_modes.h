#pragma once

// Read-only files and folders that refuse writes even to a test run as root.
//
// Root writes wherever it likes because of one capability (CAP_DAC_OVERRIDE), not because of its
// user id. While a FileModesHonoured lives, the calling thread has that capability (and the one
// that lets it read and search anywhere) taken out of its effective set, so the file modes that
// chmod set are checked for it exactly as for a person's account. Capabilities belong to a
// thread: other threads keep theirs, and the thread gets them back when the object goes.
// Everything that must meet the modes has to open its files on this thread.

#include <filesystem>
#include <string>

namespace welkinor::testing {

class FileModesHonoured {
public:
    FileModesHonoured();
    ~FileModesHonoured();
    FileModesHonoured(FileModesHonoured const&) = delete;
    FileModesHonoured& operator=(FileModesHonoured const&) = delete;

    // Why read-only modes cannot be made to hold on this machine, or empty when they hold: a
    // test that needs them skips with this text rather than pass without trying.
    std::string const& unavailable() const { return m_unavailable; }

private:
    bool m_dropped { false };
    std::string m_unavailable;
};

// Sets the permission bits of `path` and of everything below it: folders get `folder_mode`,
// files `file_mode`.
void set_modes(std::filesystem::path const& path, std::filesystem::perms folder_mode, std::filesystem::perms file_mode);

// A folder and everything in it made read-only (files 0444, the folders `folder_mode`), and
// writable again (0755 and 0644) when the object goes, so the test's folder can be removed.
class ReadOnlyFolder {
public:
    ReadOnlyFolder(std::filesystem::path folder, std::filesystem::perms folder_mode = std::filesystem::perms(0555));
    ~ReadOnlyFolder();
    ReadOnlyFolder(ReadOnlyFolder const&) = delete;
    ReadOnlyFolder& operator=(ReadOnlyFolder const&) = delete;

private:
    std::filesystem::path m_folder;
};

}
