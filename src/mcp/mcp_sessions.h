#pragma once

// The session table: session id to the name its client gave. Sessions carry no rights; they only
// tell an ask and the status who is connected. Each operation holds the table's lock for itself
// alone.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace welkinor {

struct McpState;

inline constexpr std::string_view mcp_default_client_name = "An AI assistant";
// An "initialize" that finds this many sessions removes them all before storing its own.
inline constexpr std::size_t mcp_session_purge_at = 50;
inline constexpr std::size_t mcp_client_name_limit = 60;

// 16 random bytes as 32 lowercase hexadecimal digits.
std::string new_session_id();
// Stores the session, first removing every session when the table is full.
void insert_mcp_session(McpState& state, std::string id, std::string client);
std::optional<std::string> find_mcp_session(McpState& state, std::string_view id);
void remove_mcp_session(McpState& state, std::string_view id);
void clear_mcp_sessions(McpState& state);
std::string client_name_or_default(std::optional<std::string> name);

}
