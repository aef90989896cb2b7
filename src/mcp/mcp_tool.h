#pragma once

// What a tool of the assistant connector is: its entry in the tool list, whether it only reads or
// changes something, and its body. A body gets the call's arguments, the asking client's name and
// the connector's state, and gives an outcome: a text for the assistant and whether it reports a
// failure. Every failure inside a tool is such an outcome, never a protocol error.

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/json.h"

namespace welkinor {

namespace asio = boost::asio;

struct McpState;
class McpCallWithdrawal;

enum class McpToolKind {
    // Always listed while the endpoint runs.
    Read,
    // Listed and run only while the mode is "ask".
    Change,
};

enum class McpToolStatus {
    Done,
    Failed,
};

struct McpToolOutcome {
    std::string text;
    McpToolStatus status { McpToolStatus::Done };
};

McpToolOutcome tool_text(std::string text);
McpToolOutcome tool_error_text(std::string text);

struct McpToolCall {
    std::shared_ptr<McpState> state;
    // Any JSON value; an empty object when the call had none.
    json::Json arguments;
    // The session's client name, or the default name.
    std::string client;
    // For a change: what the person's answer to its ask settles (from then on the client can no
    // longer withdraw the call). None for a read.
    std::shared_ptr<McpCallWithdrawal> withdrawal;
};

using McpToolBody = std::function<asio::awaitable<McpToolOutcome>(McpToolCall)>;

struct McpTool {
    std::string_view name;
    McpToolKind kind;
    // The tool list's entry: name, description, inputSchema and, for some, annotations.
    json::Json entry;
    McpToolBody body;
};

// A tool that only reads the database: its body runs on the runtime's blocking pool.
McpToolBody blocking_tool(std::function<McpToolOutcome(McpToolCall const&)> body);

// {"type": "object", "properties": properties, "required": names}; "required" also when empty.
json::Json json_schema_object(json::Json properties, std::initializer_list<std::string_view> required);

// A list entry; `annotations` is left out when null.
json::Json tool_entry(std::string_view name, std::string_view description, json::Json input_schema,
    json::Json annotations = nullptr);

// The member as a text, trimmed of Unicode white space at both ends; none when it is missing, not
// a text, blank, or when the arguments are not an object.
std::optional<std::string> tool_arg_str(json::Json const& arguments, std::string_view key);
// The member as a signed 64-bit integer; none for a text, a fraction or a number out of range.
std::optional<std::int64_t> tool_arg_i64(json::Json const& arguments, std::string_view key);

}
