#pragma once

// The connection file mcp.json in the data folder: {"key","port","running"}, compact. It holds
// the bearer key, so the folder is private to the person (0700) and the file readable by them
// alone (0600). Nothing in the program reads it; the desktop extension's bridge does.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace welkinor {

struct McpState;

enum class McpRunning {
    No,
    Yes,
};

inline constexpr std::string_view mcp_file_name = "mcp.json";

// The file's text for this key, port and flag.
std::string mcp_json_text(std::string_view key, std::uint16_t port, McpRunning running);

// Writes the file with the current key (made if missing). A failure to make the folder or to
// write the file is ignored and leaves whatever was there; the file is replaced whole, never
// left half written.
void write_mcp_json(McpState& state, std::uint16_t port, McpRunning running);

}
