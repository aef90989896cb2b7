#include "ui/embedded_ui.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>

#include "support/files.h"

namespace {

using welkinor::ui::all_files;
using welkinor::ui::find_file;

std::filesystem::path const ui_folder{WELKINOR_UI_SOURCE_DIR};

struct ServedFile {
    char const* request_path;
    char const* file;
    char const* mime_type;
};

TEST(EmbeddedUi, EachPathServesTheFileFromTheSourceFolder)
{
    ServedFile const cases[] = {
        { "", "index.html", "text/html; charset=utf-8" },
        { "/", "index.html", "text/html; charset=utf-8" },
        { "index.html", "index.html", "text/html; charset=utf-8" },
        { "/index.html", "index.html", "text/html; charset=utf-8" },
        { "app.css", "app.css", "text/css; charset=utf-8" },
        { "/app.css", "app.css", "text/css; charset=utf-8" },
        { "app.js", "app.js", "text/javascript; charset=utf-8" },
        { "/app.js", "app.js", "text/javascript; charset=utf-8" },
    };
    for (auto const& served : cases) {
        SCOPED_TRACE(served.request_path);
        auto const* file = find_file(served.request_path);
        ASSERT_NE(file, nullptr);
        EXPECT_EQ(file->path, served.file);
        EXPECT_EQ(file->mime_type, served.mime_type);
        auto const on_disk = welkinor::testing::read_file_bytes(ui_folder / served.file);
        ASSERT_FALSE(on_disk.empty());
        EXPECT_EQ(file->bytes, on_disk);
    }
}

TEST(EmbeddedUi, UnknownPathsServeNothing)
{
    char const* const missing[] = {
        "missing.js", "App.js", "app.js/", "//app.js", "./app.js", "assets/app.js", "index", "CMakeLists.txt",
        "embedded_ui.h",
    };
    for (auto const* path : missing)
        EXPECT_EQ(find_file(path), nullptr) << path;
}

TEST(EmbeddedUi, HoldsExactlyThePageItsStylesheetAndItsScript)
{
    auto const files = all_files();
    ASSERT_EQ(files.size(), 3u);
    for (auto const& file : files)
        EXPECT_EQ(find_file(file.path), &file) << file.path;
}

// The page names its stylesheet and script by path; a renamed file would leave the window blank.
TEST(EmbeddedUi, EveryFileThePageReferencesIsEmbedded)
{
    auto const* page = find_file("index.html");
    ASSERT_NE(page, nullptr);
    std::string const html{page->bytes};
    std::regex const reference{R"re((?:src|href)="([^"]+)")re"};
    int references = 0;
    for (auto it = std::sregex_iterator(html.begin(), html.end(), reference); it != std::sregex_iterator(); ++it) {
        auto const path = (*it)[1].str();
        EXPECT_NE(find_file(path), nullptr) << path;
        ++references;
    }
    EXPECT_EQ(references, 2);
}

}
