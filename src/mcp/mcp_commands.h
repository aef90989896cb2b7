#pragma once

// The commands behind the window's connector card: the status, the mode switch and a new key.
// Each replies the status: {mode, running, port, url, key, clients, claudeCode, httpConfig,
// error}.

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/json.h"
#include "core/result.h"

namespace welkinor {

namespace asio = boost::asio;

struct McpState;

json::OrderedJson mcp_connector_info(McpState& state);

Result<json::OrderedJson> mcp_status(McpState& state);
// "off" stops the endpoint, "read" and "ask" start it (a running endpoint keeps its port,
// sessions and connections); the new mode applies from the next request on.
asio::awaitable<Result<json::OrderedJson>> mcp_configure(std::shared_ptr<McpState> state, std::string mode);
// The old key is refused from the moment the new one is stored, also on open connections.
Result<json::OrderedJson> mcp_new_key(McpState& state);

}
