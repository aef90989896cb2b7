/*
 * Checks the Claude extension bundle. write_bundle must pack the three build inputs into the same
 * bytes on every run, and those bytes must match both the bundle file the build carries and what
 * claude_extension_bundle() returns. The archive's central directory is read raw through
 * zip_directory to check entry order, method, DOS date and time, and Unix mode, while entry
 * contents come through libzip. Further cases check the manifest's layout and members, the icon's
 * PNG header, a write that fails, and the C++ source that embeds the bundle bytes.
 */
#include "mcp_extension/extension_pack.h"

#include <array>
#include <vector>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "core/json.h"
#include "mcp_extension/claude_extension.h"
#include "support/files.h"
#include "support/temp_dir.h"
#include "zip_directory.h"

namespace welkinor {
namespace {

using testing::read_file_bytes;

// The files the build packed, as the packer read them.
std::array<BundleEntry, 3> built_inputs()
{
    // The paths come from macros the build defines. The order here is the order the directory test
    // expects the entries to have in the archive.
    return { BundleEntry { "manifest.json", read_file_bytes(WELKINOR_EXTENSION_MANIFEST) },
        BundleEntry { "server/index.js", read_file_bytes(WELKINOR_EXTENSION_SERVER) },
        BundleEntry { "icon.png", read_file_bytes(WELKINOR_EXTENSION_ICON) } };
}

std::string entry_bytes(std::string const& name)
{
    // An absent entry reads as "(missing)", so a failed comparison shows that text instead of
    // stopping the test.
    return testing::read_zip_entry(claude_extension_bundle(), name).value_or("(missing)");
}

class ExtensionPackTest : public testing::TempDirTest { };

TEST_F(ExtensionPackTest, TwoBuildsOfTheSameFilesAreByteIdenticalToTheCarriedBundle)
{
    auto const inputs = built_inputs();
    for (auto const& input : inputs)
        ASSERT_FALSE(input.bytes.empty()) << input.name;
    ASSERT_FALSE(write_bundle(inputs, temp / "first.mcpb").is_error());
    ASSERT_FALSE(write_bundle(inputs, temp / "second.mcpb").is_error());

    // Equal bytes from two runs show the packing depends only on its inputs. Comparing with the
    // carried file and the embedded copy ties both of those to these inputs too.
    auto const first = read_file_bytes(temp / "first.mcpb");
    EXPECT_FALSE(first.empty());
    EXPECT_EQ(first, read_file_bytes(temp / "second.mcpb"));
    EXPECT_EQ(first, read_file_bytes(WELKINOR_EXTENSION_BUNDLE));
    EXPECT_EQ(first, claude_extension_bundle());
}

TEST_F(ExtensionPackTest, EntriesComeInOrderDeflatedDatedAndReadableByAll)
{
    auto const directory = testing::read_zip_directory(claude_extension_bundle());
    ASSERT_TRUE(directory.has_value());
    std::vector<std::string> names;
    for (auto const& entry : *directory)
        names.push_back(entry.name);
    EXPECT_EQ(names, (std::vector<std::string> { "manifest.json", "server/index.js", "icon.png" }));

    // 2026-01-01 00:00:00 in MS-DOS fields: years since 1980 << 9 | month << 5 | day, and zero.
    constexpr std::uint16_t new_year_2026 = (46 << 9) | (1 << 5) | 1;
    for (auto const& entry : *directory) {
        SCOPED_TRACE(entry.name);
        EXPECT_EQ(entry.method, 8); // deflate
        EXPECT_EQ(entry.local_method, 8);
        EXPECT_EQ(entry.dos_date, new_year_2026);
        EXPECT_EQ(entry.local_dos_date, new_year_2026);
        EXPECT_EQ(entry.dos_time, 0);
        EXPECT_EQ(entry.local_dos_time, 0);
        // The upper 16 bits of the external attributes hold the Unix mode, here a regular file
        // with mode 0644.
        EXPECT_EQ(entry.external_attributes >> 16, static_cast<std::uint32_t>(S_IFREG | 0644));
    }
    // Each entry inflates back to exactly the file the build read.
    for (auto const& input : built_inputs())
        EXPECT_EQ(entry_bytes(input.name), input.bytes) << input.name;
}

TEST_F(ExtensionPackTest, ManifestIsIndentedByTwoWithTheBuildsVersionAndTheEightTools)
{
    auto const text = entry_bytes("manifest.json");
    auto const manifest = json::OrderedJson::parse(text, nullptr, false);
    ASSERT_FALSE(manifest.is_discarded()) << text;
    // This holds only if the packed text is exactly a two-space dump with one trailing newline, so
    // hand-formatted or respaced text fails.
    EXPECT_EQ(text, manifest.dump(2) + "\n");

    std::vector<std::string> members;
    // OrderedJson keeps members in the order of the text, so this checks their order as well as
    // their set.
    for (auto const& [key, value] : manifest.items())
        members.push_back(key);
    EXPECT_EQ(members,
        (std::vector<std::string> { "manifest_version", "name", "display_name", "version", "description",
            "long_description", "author", "homepage", "support", "icon", "server", "tools", "tools_generated",
            "keywords", "compatibility" }));
    EXPECT_EQ(manifest["manifest_version"], "0.3");
    EXPECT_EQ(manifest["version"], WELKINOR_VERSION);
    EXPECT_EQ(manifest["author"]["url"], WELKINOR_MAKER_URL);
    EXPECT_EQ(manifest["homepage"], WELKINOR_MAKER_URL);
    EXPECT_EQ(manifest["server"]["entry_point"], "server/index.js");
    EXPECT_EQ(manifest["server"]["mcp_config"]["args"], json::OrderedJson::array({ "${__dirname}/server/index.js" }));
    EXPECT_TRUE(std::string(manifest["long_description"]).ends_with(" Switch it on in Welkinor under Claude connector."));

    std::vector<std::string> tools;
    for (auto const& tool : manifest["tools"])
        tools.push_back(tool["name"]);
    EXPECT_EQ(tools,
        (std::vector<std::string> {
            "list_jobs", "get_job_history", "list_approvals", "get_digest", "run_job", "approve", "skip", "edit_draft" }));
}

TEST_F(ExtensionPackTest, IconIsA128By128RgbaPng)
{
    auto const icon = entry_bytes("icon.png");
    ASSERT_GE(icon.size(), 26u);
    EXPECT_EQ(icon.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
    EXPECT_EQ(icon.substr(12, 4), "IHDR");
    // Bytes 16 to 23 are the IHDR width and height, four bytes big-endian each, and 0x80 is 128.
    EXPECT_EQ(icon.substr(16, 8), std::string("\0\0\0\x80\0\0\0\x80", 8)); // width, height
    EXPECT_EQ(icon[24], 8); // bits per channel
    EXPECT_EQ(icon[25], 6); // colour type: RGB with alpha
}

TEST_F(ExtensionPackTest, APackThatCannotBeWrittenSaysSoAndLeavesNothing)
{
    // The parent directory does not exist, so the write has to fail.
    auto const written = write_bundle(built_inputs(), temp / "missing" / "bundle.mcpb");
    ASSERT_TRUE(written.is_error());
    EXPECT_FALSE(written.error().text.empty());
    // The temporary directory stays empty: there is no partial bundle and no created parent.
    EXPECT_TRUE(testing::names_in(temp.path()).empty());
}

TEST(EmbeddedBundleSource, CarriesEveryByteIncludingNul)
{
    auto const source = embedded_bundle_source(std::string("\0\xff" "a", 3));
    // A NUL, a high byte and a letter are each written as an escaped character literal.
    EXPECT_NE(source.find("'\\x00', '\\xff', '\\x61',"), std::string::npos) << source;
    // The length is passed explicitly so the embedded NUL does not cut the view short.
    EXPECT_NE(source.find("std::string_view(bundle_bytes, 3)"), std::string::npos) << source;
}

}
}
