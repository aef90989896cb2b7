#pragma once

// The JSON-RPC 2.0 layer of the endpoint: one message in, at most one reply out. It serves
// "initialize", "ping", "tools/list" and "tools/call", swallows notifications and answers
// everything else with a JSON-RPC error. Nothing in a message makes it fail.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/json.h"
#include "mcp/mcp_withdrawal.h"

namespace welkinor {

namespace asio = boost::asio;

struct McpState;

inline constexpr std::string_view mcp_server_version = "0.1.0";
inline constexpr std::string_view mcp_latest_protocol = "2025-06-18";

json::Json jsonrpc_result(json::Json id, json::Json result);
json::Json jsonrpc_error(json::Json id, std::int64_t code, std::string_view message);

struct McpDispatchOutcome {
    // None for notifications and for the messages that get no answer.
    std::optional<json::Json> reply;
    // Set only when the message opened a session.
    std::optional<std::string> new_session;
};

// `session_id` is the request's mcp-session-id header, empty when it had none. `gone` ends when
// the client closes the request's connection: a change tool call that waits for the person is
// withdrawn then (none: the client cannot be watched).
asio::awaitable<McpDispatchOutcome> mcp_dispatch(
    std::shared_ptr<McpState> state, json::Json message, std::string session_id, McpClientGone gone = {});

}
