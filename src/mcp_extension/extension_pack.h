#pragma once

// Packing the desktop extension for Claude Desktop: a ZIP archive (".mcpb") with the manifest,
// the bridge script and the icon, in that order. It is made at build time and carried inside
// the program, and it must come out the same to the byte from the same files, whenever and
// wherever it is built: fixed entry order, deflate, one fixed date and mode 0644.

#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "core/result.h"
#include "core/zip_writer.h"

namespace welkinor {

struct BundleEntry {
    std::string name;
    std::string bytes;
};

// Every entry carries 2026-01-01 00:00:00.
inline constexpr ZipStamp bundle_stamp { 2026, 1, 1, 0, 0, 0 };

// The entries' names, in the archive's order.
inline constexpr std::string_view bundle_manifest_entry = "manifest.json";
inline constexpr std::string_view bundle_server_entry = "server/index.js";
inline constexpr std::string_view bundle_icon_entry = "icon.png";

// Writes the archive of `entries`, in their order, to `target` (replacing a file there).
Result<void> write_bundle(std::span<BundleEntry const> entries, std::filesystem::path const& target);

// A C++ source that defines claude_extension_bundle() (mcp_extension/claude_extension.h) with
// these bytes.
std::string embedded_bundle_source(std::string_view bytes);

}
