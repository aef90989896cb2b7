#pragma once

// `mcp_install_claude`: saves the desktop extension for Claude Desktop into the person's
// Downloads folder and opens it, so that Claude Desktop shows its install dialog. The bundle
// holds no port and no key, so the connector's state does not matter here.

#include <filesystem>
#include <string>
#include <string_view>

#include "core/result.h"
#include "platform/link_opener.h"

namespace welkinor {

inline constexpr std::string_view claude_extension_file_name = "Welkinor for Claude.mcpb";

// The command: the bundle the program carries, into the Downloads folder the desktop names.
// Replies the saved file's full path.
Result<std::string> mcp_install_claude(LinkOpener const& opener);

// The same with the bundle's bytes and the Downloads folder (or why there is none) given. An
// older copy is replaced whole; a missing Downloads folder is made. The file is opened with
// the desktop's default program for it, handed over as one file address, never through a shell.
Result<std::string> install_claude_extension(std::string_view bundle,
    Result<std::filesystem::path> const& downloads, LinkOpener const& opener);

}
