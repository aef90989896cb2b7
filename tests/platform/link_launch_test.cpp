// Launching the desktop's default program for an address, for real: a handler for a scheme of
// this test's own is installed in private XDG folders and records the environment it was started
// with. A binary of its own, since GIO reads the XDG folders once per process.

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/link_opener.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"

namespace welkinor {
namespace {

namespace fs = std::filesystem;

constexpr char const* withheld_variable = "WELKINOR_TEST_WINDOW_ONLY";
constexpr char const* kept_variable = "WELKINOR_TEST_EVERYWHERE";

void write_file(fs::path const& path, std::string const& text)
{
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
}

std::string read_file(fs::path const& path)
{
    std::ifstream in(path);
    return { std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>() };
}

class LinkLaunchTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        folders = new testing::TempDir();
        auto const& root = folders->path();
        // The handler writes its environment next to itself, then moves it into place, so a test
        // never reads half a file.
        auto const handler = root / "handler.sh";
        write_file(handler, "#!/bin/sh\nenv > \"$0.env.tmp\" && mv \"$0.env.tmp\" \"$0.env\"\n");
        fs::permissions(handler, fs::perms::owner_all);
        write_file(root / "data/applications/welkinor-test-handler.desktop",
            "[Desktop Entry]\nType=Application\nName=Test handler\nExec=" + handler.string()
                + " %u\nMimeType=x-scheme-handler/welkinor-launch-test;\nNoDisplay=true\n");
        write_file(root / "config/mimeapps.list",
            "[Default Applications]\nx-scheme-handler/welkinor-launch-test=welkinor-test-handler.desktop\n");
        setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
        setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
        setenv("XDG_DATA_DIRS", (root / "none").c_str(), 1);
        setenv(withheld_variable, "1", 1);
        setenv(kept_variable, "1", 1);
    }

    static void TearDownTestSuite()
    {
        delete folders;
        folders = nullptr;
    }

    static fs::path recorded_environment() { return folders->path() / "handler.sh.env"; }

    // The environment the handler was started with, once it has written it. The record of an
    // earlier launch is removed before launching: removed after, it could take
    // away what a quick handler had already written.
    static std::string launched_environment()
    {
        auto const recorded = recorded_environment();
        EXPECT_TRUE(testing::wait_until([&] { return fs::exists(recorded); })) << "the handler was not started";
        return read_file(recorded);
    }

    static testing::TempDir* folders;
};

testing::TempDir* LinkLaunchTest::folders = nullptr;

// The window sets variables for itself (its renderer choice) that a browser it opens must not
// inherit; everything else of the environment goes along.
TEST_F(LinkLaunchTest, WithheldVariablesAreLeftOutOfTheLaunchedProgram)
{
    struct Case {
        std::vector<char const*> withheld;
        bool inherits_withheld;
    };
    std::vector<Case> const cases {
        { { withheld_variable }, false },
        { {}, true },
    };
    for (auto const& item : cases) {
        SCOPED_TRACE(item.withheld.empty() ? "nothing withheld" : "one variable withheld");
        fs::remove(recorded_environment());
        auto const launched = launch_default_handler_withholding("welkinor-launch-test:page", item.withheld);
        ASSERT_FALSE(launched.is_error()) << launched.error().text;
        // One variable a line; the leading line break lets the first one be found like any other.
        auto const environment = "\n" + launched_environment();
        EXPECT_NE(environment.find(std::string("\n") + kept_variable + "=1\n"), std::string::npos) << environment;
        bool const inherited = environment.find(std::string("\n") + withheld_variable + "=") != std::string::npos;
        EXPECT_EQ(inherited, item.inherits_withheld) << environment;
    }
}

}
}
