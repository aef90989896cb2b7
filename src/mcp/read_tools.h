#pragma once

// The four read tools, always offered while the endpoint runs. They change nothing.

#include "mcp/mcp_tool.h"

namespace welkinor {

McpTool list_jobs_tool();
McpTool get_job_history_tool();
McpTool list_approvals_tool();
McpTool get_digest_tool();

}
