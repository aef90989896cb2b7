/*
 * One table, made once, holds every tool in list order. The list shown to clients filters that
 * table by mode, and lookup by name searches the same table. The mode is read from the settings at
 * each list, so a change of mode shows in the next list.
 */
#include "mcp/mcp_tools.h"

#include <vector>

#include "mcp/change_tools.h"
#include "mcp/mcp_settings.h"
#include "mcp/mcp_state.h"
#include "mcp/read_tools.h"

namespace welkinor {

std::span<McpTool const> mcp_tool_table()
{
    // The function-local static is built on first use. Its elements live for the rest of the
    // program, so the span and the tool pointers handed out stay valid.
    static std::vector<McpTool> const tools {
        // Read tools
        list_jobs_tool(),
        get_job_history_tool(),
        list_approvals_tool(),
        get_digest_tool(),
        // Change tools
        run_job_tool(),
        approve_tool(),
        skip_tool(),
        edit_draft_tool(),
    };
    return tools;
}

json::Json mcp_tools_list_for(std::string_view mode)
{
    json::Json list = json::Json::array();
    for (auto const& tool : mcp_tool_table()) {
        // The modes "off" and "read" both give the read tools only.
        if (tool.kind == McpToolKind::Read || mode == mcp_mode_ask)
            list.push_back(tool.entry);
    }
    return list;
}

json::Json mcp_tools_list(McpState& state) { return mcp_tools_list_for(mcp_mode(*state.data)); }

bool tool_list_has(json::Json const& list, std::string_view name)
{
    for (auto const& entry : list) {
        auto const found = entry.find("name");
        // An entry without a string "name" is skipped rather than failing.
        if (found != entry.end() && found->is_string() && found->get_ref<std::string const&>() == name)
            return true;
    }
    return false;
}

McpTool const* find_mcp_tool(std::string_view name)
{
    for (auto const& tool : mcp_tool_table()) {
        // Only the name is compared, not the kind, so a change tool is found in any mode.
        if (tool.name == name)
            return &tool;
    }
    return nullptr;
}

}
