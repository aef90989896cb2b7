/*
 * Checks how the desktop extension bundle is installed. The bundle is written into a given
 * Downloads folder, which is made if missing, with mode 0644 and replacing any older copy without
 * leaving a work file. It is then handed once, as a file URI, to a LinkOpener that CountingOpener
 * records instead of launching. The error cases check four things: a failed folder lookup is
 * passed through untouched; a failed write names the folder and the system's reason and launches
 * nothing; a read-only folder keeps its older copy; and a refused open leaves the file saved, with
 * text saying where it is.
 */
#include "mcp/mcp_install.h"

#include <filesystem>
#include <functional>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "mcp_extension/claude_extension.h"
#include "support/file_modes.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace welkinor {
namespace {

namespace fs = std::filesystem;
using testing::names_in;
using testing::read_file_bytes;

// The fixed tail expected after the opener's refusal text when the saved file could not be opened.
constexpr std::string_view cannot_open_ending
    = ". Open it from there, or drag it onto Claude Desktop's Settings → Extensions.";

// An opener whose launches are counted instead of reaching the desktop; `refusal`, when set, is
// the desktop's answer.
struct CountingOpener {
    std::vector<std::string> launched;
    std::string refusal;

    // The LinkOpener captures this CountingOpener by pointer, so the counter must outlive every
    // install that uses it. Each URI is recorded before any refusal is returned, so a refused open
    // still counts as one launch.
    LinkOpener opener()
    {
        return LinkOpener([this](std::string const& uri) -> Result<void> {
            launched.push_back(uri);
            if (!refusal.empty())
                return Error { refusal };
            return ok();
        });
    }
};

std::string file_uri(fs::path const& file)
{
    auto const real = fs::canonical(file).string();
    std::string uri = "file://";
    for (char const c : real) {
        if (c == ' ')
            uri += "%20";
        else
            uri += c;
    }
    return uri;
}

// Masking with 07777 drops the file-type bits and keeps the permission and special bits; for
// example a regular file with st_mode 0100644 gives 0644.
unsigned mode_of(fs::path const& file)
{
    struct stat status {};
    EXPECT_EQ(stat(file.c_str(), &status), 0) << file;
    return status.st_mode & 07777;
}

class InstallClaudeExtensionTest : public testing::TempDirTest {
protected:
    fs::path downloads() const { return temp / "Downloads"; }
    fs::path saved() const { return downloads() / "Welkinor for Claude.mcpb"; }

    // The folder is passed as a Result, so a test can hand in a failed Downloads lookup in place
    // of a path.
    Result<std::string> install(Result<fs::path> const& folder)
    {
        return install_claude_extension(claude_extension_bundle(), folder, m_opener.opener());
    }

    std::vector<std::string> const& launched() const { return m_opener.launched; }
    void refuse_to_open(std::string text) { m_opener.refusal = std::move(text); }

private:
    CountingOpener m_opener;
};

TEST_F(InstallClaudeExtensionTest, SavesTheBundleIntoDownloadsAndOpensItOnce)
{
    fs::create_directories(downloads());
    auto const reply = install(downloads());
    ASSERT_FALSE(reply.is_error()) << reply.error().text;
    EXPECT_EQ(reply.value(), saved().string());
    EXPECT_EQ(read_file_bytes(saved()), claude_extension_bundle());
    EXPECT_EQ(mode_of(saved()), 0644u);
    EXPECT_EQ(launched(), std::vector<std::string> { file_uri(saved()) });
    EXPECT_EQ(names_in(downloads()), std::set<std::string> { "Welkinor for Claude.mcpb" });
}

TEST_F(InstallClaudeExtensionTest, ASecondSaveReplacesAnOlderCopyAndOpensItAgain)
{
    fs::create_directories(downloads());
    std::ofstream(saved()) << "an older copy that was longer than nothing, and different";
    auto const first = install(downloads());
    auto const second = install(downloads());
    ASSERT_FALSE(first.is_error()) << first.error().text;
    ASSERT_FALSE(second.is_error()) << second.error().text;
    EXPECT_EQ(first.value(), second.value());
    EXPECT_EQ(read_file_bytes(saved()), claude_extension_bundle());
    EXPECT_EQ(launched(), (std::vector<std::string> { file_uri(saved()), file_uri(saved()) }));
    // No work file is left beside it.
    EXPECT_EQ(names_in(downloads()), std::set<std::string> { "Welkinor for Claude.mcpb" });
}

TEST_F(InstallClaudeExtensionTest, AMissingDownloadsFolderIsMade)
{
    auto const reply = install(downloads());
    ASSERT_FALSE(reply.is_error()) << reply.error().text;
    EXPECT_EQ(read_file_bytes(saved()), claude_extension_bundle());
    EXPECT_EQ(launched().size(), 1u);
}

TEST_F(InstallClaudeExtensionTest, NoDownloadsFolderGivesTheLookupsTextAndWritesNothing)
{
    auto const reply = install(Error { "Welkinor could not find your Downloads folder or your home folder: none" });
    ASSERT_TRUE(reply.is_error());
    EXPECT_EQ(reply.error().text, "Welkinor could not find your Downloads folder or your home folder: none");
    EXPECT_TRUE(launched().empty());
    EXPECT_TRUE(names_in(temp.path()).empty());
}

TEST_F(InstallClaudeExtensionTest, AFileThatCannotBeWrittenNamesTheFolderAndTheSystemsReason)
{
    struct Case {
        char const* what;
        std::function<void(fs::path const&)> prepare;
        std::string reason;
    };
    // Each case blocks the write differently: a directory already sits at the file's path, or a
    // plain file sits where the Downloads folder should be made.
    std::vector<Case> const cases {
        { "a folder in the file's place", [](fs::path const& file) { fs::create_directories(file); },
            "Is a directory" },
        { "a file in the Downloads folder's place",
            [](fs::path const& file) { std::ofstream(file.parent_path()) << "in the way"; }, "Not a directory" },
    };
    for (auto const& one : cases) {
        SCOPED_TRACE(one.what);
        testing::TempDir place;
        auto const folder = place / "Downloads";
        // Every case prepares a fresh temporary place, so the first case's directory cannot affect
        // the second.
        one.prepare(folder / "Welkinor for Claude.mcpb");
        auto const reply = install(folder);
        ASSERT_TRUE(reply.is_error());
        EXPECT_EQ(reply.error().text, "Could not save to " + folder.string() + ": " + one.reason);
        EXPECT_TRUE(launched().empty());
    }
}

TEST_F(InstallClaudeExtensionTest, AReadOnlyDownloadsFolderKeepsItsOlderCopy)
{
    fs::create_directories(downloads());
    std::ofstream(saved()) << "older";
    // The folder is made read-only before the check for honoured file modes. When modes are not
    // honoured, the test is skipped rather than expecting a refusal that would not come.
    testing::ReadOnlyFolder const read_only(downloads());
    testing::FileModesHonoured const honoured;
    if (!honoured.unavailable().empty())
        GTEST_SKIP() << honoured.unavailable();
    auto const reply = install(downloads());
    ASSERT_TRUE(reply.is_error());
    EXPECT_EQ(reply.error().text, "Could not save to " + downloads().string() + ": Permission denied");
    EXPECT_EQ(read_file_bytes(saved()), "older");
    EXPECT_TRUE(launched().empty());
}

TEST_F(InstallClaudeExtensionTest, AFileThatCannotBeOpenedStaysSavedAndTheTextSaysWhere)
{
    refuse_to_open("No application is registered as handling this file");
    // Downloads is not made first; install creates it, so the refusal happens only at the opening
    // step, after the bundle is saved.
    auto const reply = install(downloads());
    ASSERT_TRUE(reply.is_error());
    EXPECT_EQ(reply.error().text,
        "Saved to " + saved().string() + ", but it could not be opened (No application is registered as handling this file)"
            + std::string(cannot_open_ending));
    EXPECT_EQ(read_file_bytes(saved()), claude_extension_bundle());
    EXPECT_EQ(launched().size(), 1u);
}

}
}
