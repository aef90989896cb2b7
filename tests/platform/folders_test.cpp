/*
 * Checks where the data and Downloads folders are placed and how they are made. The tests cover
 * XDG_DATA_HOME and HOME fallbacks, private 0700 modes on new folders, leaving existing folders
 * alone, and the error texts when a file blocks the path. FolderEnvironmentTest changes
 * environment variables through set, remembers each one's first value, and puts them all back when
 * the test object is destroyed. The Downloads tests go through tables whose paths are built from a
 * per-row folder.
 */
#include "platform/folders.h"

#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/file_modes.h"
#include "support/temp_dir.h"

namespace welkinor {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view app_id = "com.bramblight.welkinor";

// Lets a test set HOME and XDG_DATA_HOME (nullptr unsets) and puts the old values back.
class FolderEnvironmentTest : public testing::TempDirTest {
protected:
    // Runs after each test body, so later tests see the environment as it was before this one.
    ~FolderEnvironmentTest() override
    {
        for (auto const& [name, value] : m_saved) {
            if (value)
                setenv(name.c_str(), value->c_str(), 1);
            else
                unsetenv(name.c_str());
        }
    }

    void set(std::string const& name, char const* value)
    {
        // Only the first change to a name saves its old value. Otherwise the loop at 308 would
        // save a test value and restore that instead.
        if (!m_saved.contains(name)) {
            char const* old = std::getenv(name.c_str());
            m_saved[name] = old ? std::optional<std::string>(old) : std::nullopt;
        }
        if (value)
            setenv(name.c_str(), value, 1);
        else
            unsetenv(name.c_str());
    }

    static mode_t mode_of(fs::path const& path)
    {
        struct stat status {};
        EXPECT_EQ(stat(path.c_str(), &status), 0) << path;
        // 07777 keeps the permission, setuid, setgid and sticky bits and drops the file-type bits,
        // so a directory compares equal to 0700.
        return status.st_mode & 07777;
    }

private:
    // nullopt marks a variable that was unset before the test, so the destructor unsets it rather
    // than setting it empty.
    std::map<std::string, std::optional<std::string>> m_saved;
};

TEST_F(FolderEnvironmentTest, DataFolderUnderXdgDataHomeIsCreatedPrivate)
{
    auto const data_home = temp / "data" / "home";
    set("XDG_DATA_HOME", data_home.c_str());
    set("HOME", (temp / "home").c_str());

    auto const folder = data_folder(app_id);
    ASSERT_FALSE(folder.is_error()) << folder.error().text;
    EXPECT_EQ(folder.value(), data_home / app_id);
    EXPECT_TRUE(fs::is_directory(folder.value()));
    EXPECT_EQ(mode_of(folder.value()), 0700u);
    // The intermediate data_home made on the way is expected to be private too, not only the app's
    // own folder.
    EXPECT_EQ(mode_of(data_home), 0700u);
}

TEST_F(FolderEnvironmentTest, UnsetEmptyOrRelativeXdgDataHomeMeansHomeLocalShare)
{
    set("HOME", temp.path().c_str());
    // An unset, empty or relative XDG_DATA_HOME all fall back to HOME/.local/share.
    for (char const* data_home : { static_cast<char const*>(nullptr), "", "relative/share" }) {
        set("XDG_DATA_HOME", data_home);
        auto const location = data_folder_location(app_id);
        ASSERT_FALSE(location.is_error()) << location.error().text;
        EXPECT_EQ(location.value(), temp / ".local" / "share" / app_id) << (data_home ? data_home : "(unset)");
    }
    // data_folder_location only computes the path. Unlike data_folder, it creates nothing.
    EXPECT_FALSE(fs::exists(temp / ".local")) << "only the location is asked for";
}

TEST_F(FolderEnvironmentTest, RelativeHomeFallsBackToTheAccount)
{
    set("XDG_DATA_HOME", nullptr);
    set("HOME", "not/absolute");
    // A HOME that is not absolute is ignored in favour of the account's home directory from the
    // password database.
    passwd const* account = getpwuid(getuid());
    ASSERT_NE(account, nullptr);
    auto const location = data_folder_location(app_id);
    ASSERT_FALSE(location.is_error()) << location.error().text;
    EXPECT_EQ(location.value(), fs::path(account->pw_dir) / ".local" / "share" / app_id);
}

TEST_F(FolderEnvironmentTest, ExistingFolderIsLeftAsItIs)
{
    auto const folder = temp / "share" / app_id;
    fs::create_directories(folder);
    fs::permissions(folder, fs::perms(0755));
    std::ofstream(folder / "welkinor.db") << "data";
    set("XDG_DATA_HOME", (temp / "share").c_str());

    ASSERT_FALSE(data_folder(app_id).is_error());
    // An existing 0755 folder is not tightened to 0700, and its contents stay.
    EXPECT_EQ(mode_of(folder), 0755u);
    EXPECT_TRUE(fs::exists(folder / "welkinor.db"));
}

TEST_F(FolderEnvironmentTest, FileInTheWayIsReported)
{
    std::ofstream(temp / "share") << "not a folder";
    set("XDG_DATA_HOME", (temp / "share").c_str());

    auto const folder = data_folder(app_id);
    ASSERT_TRUE(folder.is_error());
    EXPECT_EQ(folder.error().text,
        fmt::format("Welkinor could not create the folder {}: a file of that name is in the way", (temp / "share").string()));

    std::ofstream(temp / "blocker") << "x";
    // The error names the first path component that is a file, here blocker, not the full target
    // path.
    auto const below = create_private_folder(temp / "blocker" / "inside");
    ASSERT_TRUE(below.is_error());
    EXPECT_EQ(below.error().text,
        fmt::format("Welkinor could not create the folder {}: a file of that name is in the way", (temp / "blocker").string()));
}

struct DownloadsCase {
    std::optional<fs::path> xdg;
    Result<fs::path> home;
    Result<fs::path> expected;
};

TEST(DownloadsFolder, XdgDownloadsElseHome)
{
    // An absolute XDG Downloads path wins and needs no home. A relative one is ignored like a
    // missing one. A home error surfaces only when there is nothing else, wrapped in the "could
    // not find" text.
    std::vector<DownloadsCase> const cases {
        { fs::path("/home/ann/Downloads"), fs::path("/home/ann"), fs::path("/home/ann/Downloads") },
        { std::nullopt, fs::path("/home/ann"), fs::path("/home/ann") },
        { fs::path("Downloads"), fs::path("/home/ann"), fs::path("/home/ann") },
        { fs::path("/home/ann/Downloads"), Error { "no home" }, fs::path("/home/ann/Downloads") },
        { std::nullopt, Error { "no home" },
            Error { "Welkinor could not find your Downloads folder or your home folder: no home" } },
    };
    for (auto const& [xdg, home, expected] : cases) {
        auto const chosen = choose_downloads_folder(xdg, home);
        // Checks that both results agree on being an error before reading either, since reading
        // the wrong side of a Result is not valid.
        ASSERT_EQ(chosen.is_error(), expected.is_error());
        if (expected.is_error())
            EXPECT_EQ(chosen.error(), expected.error());
        else
            EXPECT_EQ(chosen.value(), expected.value());
    }
}

struct ReadyCase {
    char const* name;
    // Sets the folders up under the test's folder; returns the chosen Downloads folder.
    std::function<fs::path(fs::path const&)> arrange;
    bool home_resolves;
    // The folder the export goes into, or the failure text, given the test's folder.
    std::function<Result<fs::path>(fs::path const&)> expected;
};

TEST_F(FolderEnvironmentTest, DownloadsFolderIsMadeWhenMissingElseTheHomeFolderTakesTheExport)
{
    // A missing folder is made even if its parent is gone too. A file in its place sends the
    // export to the home folder. With no home, the error names the blocked Downloads path.
    std::vector<ReadyCase> const cases {
        { "there", [](fs::path const& base) { fs::create_directories(base / "Downloads"); return base / "Downloads"; },
            true, [](fs::path const& base) -> Result<fs::path> { return base / "Downloads"; } },
        { "removed, with its parent", [](fs::path const& base) { return base / "gone" / "Downloads"; }, true,
            [](fs::path const& base) -> Result<fs::path> { return base / "gone" / "Downloads"; } },
        { "a file in its place", [](fs::path const& base) { std::ofstream(base / "Downloads") << "x"; return base / "Downloads"; },
            true, [](fs::path const& base) -> Result<fs::path> { return base; } },
        { "a file in its place and no home folder",
            [](fs::path const& base) { std::ofstream(base / "Downloads") << "x"; return base / "Downloads"; }, false,
            [](fs::path const& base) -> Result<fs::path> {
                return Error { "Welkinor could not create the folder " + (base / "Downloads").string()
                    + " to save the export in: a file of that name is in the way" };
            } },
    };
    for (auto const& ready : cases) {
        SCOPED_TRACE(ready.name);
        // Each row gets its own subfolder named after it, so one row's files cannot affect
        // another.
        auto const base = temp / ready.name;
        fs::create_directories(base);
        auto const chosen = ready.arrange(base);
        auto const home = ready.home_resolves ? Result<fs::path>(base) : Result<fs::path>(Error { "no home" });

        auto const folder = ready_downloads_folder(chosen, home);

        auto const expected = ready.expected(base);
        ASSERT_EQ(folder.is_error(), expected.is_error()) << (folder.is_error() ? folder.error().text : folder.value().string());
        if (expected.is_error()) {
            EXPECT_EQ(folder.error(), expected.error());
        } else {
            EXPECT_EQ(folder.value(), expected.value());
            EXPECT_TRUE(fs::is_directory(folder.value()));
        }
    }
}

TEST_F(FolderEnvironmentTest, ADownloadsFolderThatCannotBeMadeIsNamedInTheFailure)
{
    auto const parent = temp / "read-only";
    fs::create_directories(parent);
    Result<fs::path> folder = Error { "not tried" };
    {
        testing::ReadOnlyFolder const read_only(parent);
        testing::FileModesHonoured const honoured;
        // Skips when the helper reports that file modes are not enforced, since the read-only
        // parent would then not cause a failure.
        if (!honoured.unavailable().empty())
            GTEST_SKIP() << honoured.unavailable();
        // Called inside the block so it runs while the read-only helper is in scope. The passed
        // home error means no fallback can hide the failure.
        folder = ready_downloads_folder(parent / "Downloads", Error { "no home" });
    }

    ASSERT_TRUE(folder.is_error());
    EXPECT_EQ(folder.error().text,
        "Welkinor could not create the folder " + (parent / "Downloads").string() + " to save the export in: Permission denied");
    // A failed attempt leaves no partial folder behind.
    EXPECT_FALSE(fs::exists(parent / "Downloads"));
}

}
}
