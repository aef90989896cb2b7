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

// A served file as it is on disk: the page's document has its module preloads added at build time.
std::string as_on_disk(std::string_view served)
{
    return std::regex_replace(std::string(served), std::regex{R"re(<link rel="modulepreload" href="[^"]+">\n)re"}, "");
}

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
        EXPECT_EQ(as_on_disk(file->bytes), on_disk);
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
        EXPECT_EQ(as_on_disk(file.bytes), welkinor::testing::read_file_bytes(ui_folder / file.path));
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
    auto const loaded = matches_of(page->bytes, std::regex{R"re(<(?:link rel="stylesheet"|script type="module")[^>]*(?:src|href)="([^"]+)")re"});
    EXPECT_EQ(loaded, (std::vector<std::string> { "app.css", "app.js" }));
}

// The served page preloads every module but the entry, so that the web view asks for them all at
// once rather than one level of imports after another; the source document names none of them.
TEST(EmbeddedUi, ThePagePreloadsEveryModuleButTheEntry)
{
    auto const* page = find_file("index.html");
    ASSERT_NE(page, nullptr);
    auto const preloaded = matches_of(page->bytes, std::regex{R"re(<link rel="modulepreload" href="([^"]+)">)re"});
    std::set<std::string> modules;
    for (auto const& file : all_files()) {
        if (file.path.ends_with(".js") && file.path != "app.js")
            modules.emplace(file.path);
    }
    EXPECT_EQ(std::set<std::string>(preloaded.begin(), preloaded.end()), modules);
    EXPECT_EQ(preloaded.size(), modules.size());
    // After the entry script, which stays the one script of the page.
    auto const text = std::string(page->bytes);
    EXPECT_LT(text.find(R"(<script type="module" src="app.js"></script>)"), text.find("modulepreload"));
    EXPECT_EQ(welkinor::testing::read_file_bytes(ui_folder / "index.html").find("modulepreload"), std::string::npos);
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
