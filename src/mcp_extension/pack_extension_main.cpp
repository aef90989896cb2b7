// The build-time packer of the desktop extension:
//
//     welkinor_pack_extension MANIFEST SERVER ICON BUNDLE SOURCE
//
// packs the three files into the archive BUNDLE and writes SOURCE, the C++ source that carries
// the archive's bytes into the program. SOURCE is left untouched when it would not change, so
// that an unchanged bundle rebuilds nothing.

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>

#include "core/replace_file.h"
#include "mcp_extension/extension_pack.h"

namespace {

using namespace welkinor;

std::optional<std::string> read_whole(std::filesystem::path const& file)
{
    std::ifstream stream(file, std::ios::binary);
    if (!stream)
        return std::nullopt;
    std::ostringstream bytes;
    bytes << stream.rdbuf();
    if (stream.bad())
        return std::nullopt;
    return std::move(bytes).str();
}

int fail(std::string const& text)
{
    std::fprintf(stderr, "welkinor_pack_extension: %s\n", text.c_str());
    return 1;
}

}

int main(int argc, char** argv)
{
    if (argc != 6)
        return fail("usage: welkinor_pack_extension MANIFEST SERVER ICON BUNDLE SOURCE");
    std::array const names { bundle_manifest_entry, bundle_server_entry, bundle_icon_entry };
    std::array<BundleEntry, 3> entries;
    for (std::size_t index = 0; index < entries.size(); ++index) {
        auto bytes = read_whole(argv[index + 1]);
        if (!bytes)
            return fail(std::string("could not read ") + argv[index + 1]);
        entries[index] = BundleEntry { std::string(names[index]), std::move(*bytes) };
    }

    std::filesystem::path const bundle = argv[4];
    if (auto written = write_bundle(entries, bundle); written.is_error())
        return fail("could not write " + bundle.string() + ": " + written.error().text);
    auto const packed = read_whole(bundle);
    if (!packed)
        return fail("could not read back " + bundle.string());

    std::filesystem::path const source = argv[5];
    auto const text = embedded_bundle_source(*packed);
    if (read_whole(source) == text)
        return 0;
    if (auto written = replace_file(source, text, FileAccess::Everyone); written.is_error())
        return fail("could not write " + source.string() + ": " + written.error().text);
    return 0;
}
