#include "platform/link_opener.h"

#include <fstream>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace welkinor {
namespace {

namespace fs = std::filesystem;

class LinkOpenerTest : public testing::TempDirTest {
protected:
    // Filled in call order by the launcher lambda. Tests compare the whole vector, so an empty one
    // proves no launch was attempted.
    std::vector<std::string> launched;
    // This launcher always reports success, so any refusal seen in these tests comes from the
    // opener's own checks.
    LinkOpener opener { [this](std::string const& uri) {
        launched.push_back(uri);
        return ok();
    } };
};

// The browser gets each address exactly as built: an escape that the query could also hold
// unescaped ("%2B", "%26", "%3D") would change the query if it were decoded.
TEST_F(LinkOpenerTest, OpensWebAddressesExactlyAsGiven)
{
    std::vector<std::string> const addresses {
        "https://example.com/keys?tab=api#top",
        "http://127.0.0.1:8080/",
        "HTTPS://Example.com/a%20b",
        "https://login.example/authorize?client_id=app%2Bid%26x%3D1&redirect_uri=http%3A%2F%2Flocalhost%3A4711&scope=a+b",
        "https://example.com/path%2Fwith%2Fslashes?q=%25&r=%23frag#x%20y",
    };
    for (auto const& address : addresses) {
        auto const opened = opener.open_web_link(address);
        EXPECT_FALSE(opened.is_error()) << address << ": " << opened.error().text;
    }
    // Comparing the whole vector also checks the order, and that each address was launched exactly
    // once.
    EXPECT_EQ(launched, addresses);
}

TEST_F(LinkOpenerTest, RefusesEverythingButWebAddresses)
{
    // Each entry is refused for its own reason: another scheme, an empty or missing host, no
    // scheme at all, an empty string, or a space or newline inside. All of them must produce the
    // same single message.
    for (std::string const address : {
             "javascript:alert(1)",
             "file:///etc/passwd",
             "data:text/html,<script>alert(1)</script>",
             "mailto:ann@example.com",
             "ftp://example.com/",
             "https://",
             "http:///no-host",
             "//example.com/",
             "/etc/passwd",
             "example.com",
             "",
             "https://exa mple.com/",
             "https://example.com/\npath",
         }) {
        auto const opened = opener.open_web_link(address);
        ASSERT_TRUE(opened.is_error()) << address;
        EXPECT_EQ(opened.error().text, "only web addresses (http or https) can be opened, and this is not one");
    }
    EXPECT_TRUE(launched.empty());
}

TEST_F(LinkOpenerTest, LaunchFailureIsPassedOn)
{
    // Uses its own opener so the fixture's recording launcher plays no part. The launcher's error
    // text must reach the caller as given.
    LinkOpener const failing([](std::string const&) -> Result<void> { return Error { "no browser" }; });
    EXPECT_EQ(failing.open_web_link("https://example.com/").error().text, "no browser");
}

TEST_F(LinkOpenerTest, OpensAFileSavedInTheFolder)
{
    auto const downloads = temp / "Downloads";
    fs::create_directories(downloads);
    std::ofstream(downloads / "welkinor export 1.zip") << "zip";

    auto const opened = opener.open_saved_file(downloads / "welkinor export 1.zip", downloads);
    ASSERT_FALSE(opened.is_error()) << opened.error().text;
    ASSERT_EQ(launched.size(), 1u);
    // The expected URI is built from fs::canonical(downloads), so the opener has to resolve the
    // folder before building the URI. Both spaces in the file name become %20.
    EXPECT_EQ(launched[0], "file://" + fs::canonical(downloads).string() + "/welkinor%20export%201.zip");
}

TEST_F(LinkOpenerTest, RefusesFilesOutsideTheFolderOrNotPlainFiles)
{
    auto const downloads = temp / "Downloads";
    fs::create_directories(downloads / "sub");
    fs::create_directories(temp / "Downloads2");
    std::ofstream(downloads / "export.zip") << "zip";
    std::ofstream(temp / "secret.txt") << "outside";
    std::ofstream(temp / "Downloads2" / "export.zip") << "sibling";
    // A link inside the folder that points to a file outside it. The opener must judge the link's
    // target, not where the link sits.
    fs::create_symlink(temp / "secret.txt", downloads / "escape.zip");

    struct Case {
        fs::path file;
        fs::path folder;
    };
    // The cases are a relative file; a path through sub/.. that is refused even though it would
    // resolve back inside; a relative folder; a file outside; a sibling folder whose name starts
    // with the same text, which a plain prefix check would wrongly accept; the escaping link; a
    // directory; the folder itself; and a missing file.
    std::vector<Case> const refused {
        { "export.zip", downloads },
        { downloads / "sub" / ".." / "export.zip", downloads },
        { downloads / "export.zip", "Downloads" },
        { temp / "secret.txt", downloads },
        { temp / "Downloads2" / "export.zip", downloads },
        { downloads / "escape.zip", downloads },
        { downloads / "sub", downloads },
        { downloads, downloads },
        { downloads / "missing.zip", downloads },
    };
    for (auto const& [file, folder] : refused)
        EXPECT_TRUE(opener.open_saved_file(file, folder).is_error()) << file << " in " << folder;
    EXPECT_TRUE(launched.empty());
}

}
}
