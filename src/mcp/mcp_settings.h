#pragma once

// The connector's three settings, each read by one rule: what assistants may do (`mcp.mode`),
// the port to listen on (`mcp.port`) and the bearer key (`mcp.key`). An unreadable value counts
// as missing everywhere.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "data/data_state.h"

namespace welkinor {

struct McpState;

inline constexpr std::string_view mcp_mode_key = "mcp.mode";
inline constexpr std::string_view mcp_port_key = "mcp.port";
inline constexpr std::string_view mcp_key_key = "mcp.key";
inline constexpr std::uint16_t mcp_default_port = 47616;

inline constexpr std::string_view mcp_mode_off = "off";
inline constexpr std::string_view mcp_mode_read = "read";
inline constexpr std::string_view mcp_mode_ask = "ask";

// The stored value; a read error, a missing row and an empty value all give none.
std::optional<std::string> read_mcp_setting(DataState& data, std::string_view key);

// "off", "read" or "ask" exactly; anything else reads as "off".
std::string mcp_mode(DataState& data);
bool is_mcp_mode(std::string_view text);

// An optional single "+", then decimal digits only, 0 to 65535; anything else gives none.
std::optional<std::uint16_t> parse_mcp_port(std::string_view text);
// The configured port, 47616 when the setting does not read.
std::uint16_t mcp_configured_port(DataState& data);

// 24 random bytes as unpadded URL-safe base64: 32 characters.
Result<std::string> make_mcp_key();
// The key, made and stored on first need (a failed store is ignored: the key still works until
// the data is reset). Read once from the settings and then kept in memory: nothing but a new key
// (which stores and keeps it in one step) and a reset of the data changes the stored key. The
// read and the keeping happen under the state's key lock, as a new key's store and keeping do,
// so a read that began before a new key can never put the old key back after it.
std::string mcp_key(McpState& state);
// Makes a key, stores it and keeps it in memory; the failure when it could not be stored, and then
// the old key stays the key.
Result<std::string> store_new_mcp_key(McpState& state);
// The key kept in memory, none before the first read; never touches the database.
std::shared_ptr<std::string const> mcp_known_key(McpState& state);
void remember_mcp_key(McpState& state, std::string key);
// After the data is reset: the next read finds the new data's key, or makes one.
void forget_mcp_key(McpState& state);

}
