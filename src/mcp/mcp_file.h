#pragma once

// The connection file mcp.json in the data folder: {"key","port","running"}, compact. It holds
// the bearer key, so the folder is private to the person (0700) and the file readable by them
// alone (0600). Nothing in the program reads it; the desktop extension's bridge does.

#include <cstdint>
#include <filesystem>
#include <optional>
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

// Where the file's key comes from.
enum class McpFileKey {
    // The key kept in memory, else the one in the settings (made if missing).
    ReadWhenUnknown,
    // The key kept in memory only, for the stop at quit: a write or an export may hold the
    // database for longer than the quit waits for anything. Without a kept key the file is left
    // as it is: a start reads the key, so the endpoint has not run in this process.
    KeptOnly,
};

// Writes the file with the current key and what the endpoint serves at the moment of writing:
// its port and true while it runs, else 0 and false. Every change of the endpoint or the key is
// followed by a write, and the writes take turns, so the last one says what is. A failure to make
// the folder or to write the file is ignored and leaves whatever was there; the file is replaced
// whole, never left half written.
void write_mcp_json(McpState& state, McpFileKey key_source);

}
