#include "ui/embedded_ui.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <set>
#include <string>
#include <vector>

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
        { "/bridge.js", "bridge.js", "text/javascript; charset=utf-8" },
        { "page.js", "page.js", "text/javascript; charset=utf-8" },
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
        "embedded_ui.h", "package.json", "embed_files.cmake",
    };
    for (auto const* path : missing)
        EXPECT_EQ(find_file(path), nullptr) << path;
}

// Every page file of the source folder is embedded, as it is on disk and with its type; a module
// left out would stop the page from loading, and the web view runs a module script only when it
// comes with a JavaScript type.
TEST(EmbeddedUi, HoldsEveryPageFileOfTheSourceFolderWithItsType)
{
    std::set<std::string> page_files;
    for (auto const& name : welkinor::testing::names_in(ui_folder)) {
        auto const extension = std::filesystem::path(name).extension();
        if (extension == ".html" || extension == ".css" || extension == ".js")
            page_files.insert(name);
    }
    ASSERT_TRUE(page_files.contains("app.js"));
    ASSERT_GT(page_files.size(), 3u);

    std::set<std::string> embedded;
    for (auto const& file : all_files()) {
        SCOPED_TRACE(file.path);
        embedded.emplace(file.path);
        EXPECT_EQ(find_file(file.path), &file);
        EXPECT_EQ(file.bytes, welkinor::testing::read_file_bytes(ui_folder / file.path));
        if (file.path.ends_with(".js")) {
            EXPECT_EQ(file.mime_type, "text/javascript; charset=utf-8");
        }
    }
    EXPECT_EQ(embedded, page_files);
}

std::vector<std::string> matches_of(std::string_view text, std::regex const& pattern)
{
    std::vector<std::string> found;
    std::string const subject{text};
    for (auto it = std::sregex_iterator(subject.begin(), subject.end(), pattern); it != std::sregex_iterator(); ++it)
        found.push_back((*it)[1].str());
    return found;
}

// The page names its stylesheet and script by path; a renamed file would leave the window blank.
TEST(EmbeddedUi, EveryFileThePageReferencesIsEmbedded)
{
    auto const* page = find_file("index.html");
    ASSERT_NE(page, nullptr);
    auto const references = matches_of(page->bytes, std::regex{R"re((?:src|href)="([^"]+)")re"});
    for (auto const& path : references)
        EXPECT_NE(find_file(path), nullptr) << path;
    EXPECT_EQ(references, (std::vector<std::string> { "app.css", "app.js" }));
}

// The modules import each other by a path beside them ("./name.js"), which the window resolves
// within welkinor://app/: each one must be embedded, and each embedded script must be reached
// from the entry, so no module is shipped that the page never loads.
TEST(EmbeddedUi, EveryModuleImportIsEmbeddedAndEveryScriptIsReachedFromTheEntry)
{
    // `import … from "x"`, `export … from "x"` and `import "x"`, each at the start of a line.
    std::regex const import_path{R"re(^\s*(?:(?:import|export)\b[^;'"]*\bfrom\s*|import\s*)['"]([^'"]+)['"])re",
        std::regex::ECMAScript | std::regex::multiline};
    std::set<std::string> reached;
    std::vector<std::string> queue { "app.js" };
    while (!queue.empty()) {
        auto const path = queue.back();
        queue.pop_back();
        if (!reached.insert(path).second)
            continue;
        auto const* script = find_file(path);
        ASSERT_NE(script, nullptr) << path;
        for (auto const& specifier : matches_of(script->bytes, import_path)) {
            SCOPED_TRACE(path + " imports " + specifier);
            ASSERT_TRUE(specifier.starts_with("./"));
            auto const imported = specifier.substr(2);
            EXPECT_NE(find_file(imported), nullptr);
            queue.push_back(imported);
        }
    }
    std::set<std::string> scripts;
    for (auto const& file : all_files()) {
        if (file.path.ends_with(".js"))
            scripts.emplace(file.path);
    }
    EXPECT_EQ(reached, scripts);
}

}
