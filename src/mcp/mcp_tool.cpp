/*
 * These are the building blocks that each tool is made from: two outcome makers, a wrapper that
 * runs a synchronous body on the runtime's blocking pool, builders for the JSON of list entries
 * and schemas, and argument readers. The readers give none for any bad shape instead of failing.
 */
#include "mcp/mcp_tool.h"

#include <limits>

#include "core/runtime.h"
#include "core/text.h"
#include "mcp/mcp_state.h"

namespace welkinor {

McpToolOutcome tool_text(std::string text) { return { std::move(text), McpToolStatus::Done }; }

McpToolOutcome tool_error_text(std::string text) { return { std::move(text), McpToolStatus::Failed }; }

McpToolBody blocking_tool(std::function<McpToolOutcome(McpToolCall const&)> body)
{
    return [body = std::move(body)](McpToolCall call) -> asio::awaitable<McpToolOutcome> {
        // The runtime reference is taken here, before `call` is moved into the blocking lambda;
        // reading `call.state` after the move would find an empty pointer.
        auto& runtime = call.state->runtime;
        // The lambda holds its own copy of `body`, so the wrapper can be called any number of
        // times.
        auto running = run_blocking(runtime, [body, call = std::move(call)] { return body(call); });
        auto outcome = co_await std::move(running);
        co_return outcome;
    };
}

json::Json json_schema_object(json::Json properties, std::initializer_list<std::string_view> required)
{
    json::Json names = json::Json::array();
    // The names keep their given order; an empty list still gives "required": [].
    for (auto const name : required)
        names.push_back(name);
    return json::Json { { "type", "object" }, { "properties", std::move(properties) }, { "required", std::move(names) } };
}

json::Json tool_entry(std::string_view name, std::string_view description, json::Json input_schema, json::Json annotations)
{
    json::Json entry { { "name", name }, { "description", description }, { "inputSchema", std::move(input_schema) } };
    // A null `annotations`, the default, leaves the key out entirely.
    if (!annotations.is_null())
        entry["annotations"] = std::move(annotations);
    return entry;
}

std::optional<std::string> tool_arg_str(json::Json const& arguments, std::string_view key)
{
    // Arguments that are an array, a text or null give none, the same as a missing member.
    if (!arguments.is_object())
        return std::nullopt;
    auto const member = arguments.find(key);
    if (member == arguments.end() || !member->is_string())
        return std::nullopt;
    auto const trimmed = text::trim(member->get_ref<std::string const&>());
    // For example, "  abc " gives "abc", while "   " trims to empty and gives none.
    if (trimmed.empty())
        return std::nullopt;
    return std::string(trimmed);
}

std::optional<std::int64_t> tool_arg_i64(json::Json const& arguments, std::string_view key)
{
    if (!arguments.is_object())
        return std::nullopt;
    auto const member = arguments.find(key);
    if (member == arguments.end())
        return std::nullopt;
    // An unsigned integer above the signed maximum, such as 9223372036854775808, gives none
    // instead of wrapping to a negative value.
    if (member->is_number_integer() && member->is_number_unsigned()) {
        auto const value = member->get<std::uint64_t>();
        if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return std::nullopt;
        return static_cast<std::int64_t>(value);
    }
    // A number with a fraction part, such as 2.5, fails this check and gives none; it is never
    // rounded.
    if (member->is_number_integer())
        return member->get<std::int64_t>();
    return std::nullopt;
}

}
