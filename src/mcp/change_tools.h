#pragma once

// The four change tools, offered and run only while the mode is "ask". Each checks its arguments
// and the item first, then asks the person, and changes something only after Allow; a dry run of
// a job changes nothing and starts without asking.

#include "mcp/mcp_tool.h"

namespace welkinor {

McpTool run_job_tool();
McpTool approve_tool();
McpTool skip_tool();
McpTool edit_draft_tool();

}
