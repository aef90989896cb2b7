#pragma once

// The connector's tool table and the tool list built from it. Each tool lives in a file of its
// own and enters the table with one line in mcp_tools.cpp.

#include <span>
#include <string_view>

#include "core/json.h"
#include "mcp/mcp_tool.h"

namespace welkinor {

struct McpState;

// Every tool in list order: the read tools first.
std::span<McpTool const> mcp_tool_table();

// The list for this mode: the read tools always, the change tools only when the mode is exactly
// "ask".
json::Json mcp_tools_list_for(std::string_view mode);
// The list for the mode stored at this moment.
json::Json mcp_tools_list(McpState& state);
bool tool_list_has(json::Json const& list, std::string_view name);
// The table's tool of this name, or null.
McpTool const* find_mcp_tool(std::string_view name);

}
