#pragma once

// The commands behind the window's connector card and its ask cards. The card's three (the
// status, the mode switch and a new key) each reply the status: {mode, running, port, url, key,
// clients, claudeCode, httpConfig, error}.

#include <cstdint>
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

// The ask cards' commands: the open asks, oldest first; and the person's answer to one of them,
// true when its waiting call took the answer.
Result<json::OrderedJson> mcp_asks(McpState& state);
Result<bool> mcp_answer(McpState& state, std::uint64_t id, bool allow);

}
