/*
 * Builds the connector card's status object and backs the window's commands: status, mode switch,
 * new key, open asks and answers. Each status reply comes from mcp_connector_info, which reads the
 * served port, the key and the stored mode together with the connected clients. mcp_configure
 * switches the server first and only then builds the status on the blocking pool. The ask commands
 * pass straight through to the ask table.
 */
#include "mcp/mcp_commands.h"

#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "core/runtime.h"
#include "core/text.h"
#include "mcp/ask_person.h"
#include "mcp/mcp_file.h"
#include "mcp/mcp_server.h"
#include "mcp/mcp_settings.h"
#include "mcp/mcp_state.h"

namespace welkinor {

namespace {

// The Claude Code command that registers this endpoint over HTTP, with the URL and bearer key
// filled in.
std::string claude_code_line(std::string_view url, std::string_view key)
{
    return fmt::format("claude mcp add --transport http welkinor {} --header \"Authorization: Bearer {}\"", url, key);
}

// A pretty-printed config whose mcpServers.welkinor entry holds the URL and the Authorization
// header.
std::string http_config(std::string_view url, std::string_view key)
{
    json::Json const server { { "headers", { { "Authorization", fmt::format("Bearer {}", key) } } }, { "url", url } };
    return json::dump_pretty(json::Json { { "mcpServers", { { "welkinor", server } } } });
}

}

json::OrderedJson mcp_connector_info(McpState& state)
{
    auto const port = mcp_served_port(state);
    auto const key = mcp_key(state);
    auto const mode = mcp_mode(*state.data);
    std::string url;
    std::string claude_code;
    std::string config;
    if (port != 0) {
        url = fmt::format("http://127.0.0.1:{}/mcp", port);
        claude_code = claude_code_line(url, key);
        config = http_config(url, key);
    }
    // Names are copied out under the sessions' lock; sorting happens after the lock is released.
    auto clients = state.sessions.with([](McpSessions& sessions) {
        std::vector<std::string> names;
        names.reserve(sessions.size());
        for (auto const& [id, name] : sessions)
            names.push_back(name);
        return names;
    });
    // unique needs sorted input; together they list a client with two sessions only once.
    std::sort(clients.begin(), clients.end());
    clients.erase(std::unique(clients.begin(), clients.end()), clients.end());
    auto const error = state.last_error.get();

    json::OrderedJson status = json::OrderedJson::object();
    status["mode"] = mode;
    status["running"] = port != 0;
    status["port"] = port;
    status["url"] = url;
    status["key"] = key;
    status["clients"] = clients;
    status["claudeCode"] = claude_code;
    status["httpConfig"] = config;
    // null when no error has been stored.
    status["error"] = json::or_null(error);
    return status;
}

Result<json::OrderedJson> mcp_status(McpState& state) { return mcp_connector_info(state); }

asio::awaitable<Result<json::OrderedJson>> mcp_configure(std::shared_ptr<McpState> state, std::string mode)
{
    // The mode is checked before anything is switched, so an unknown mode changes nothing.
    if (!is_mcp_mode(mode))
        co_return Error::format("unknown mode '{}'", text::excerpt(mode));
    // Awaited as named locals: g++ 12 destroys temporaries of an awaited full-expression twice.
    auto switching = switch_mcp_server(state, mode);
    auto switched = co_await std::move(switching);
    // A failed switch returns its error and no status.
    if (switched.is_error())
        co_return switched.error();
    // The status reads the key, which may wait for the database.
    auto& runtime = state->runtime;
    auto replying = run_blocking(runtime, [state] { return mcp_connector_info(*state); });
    auto reply = co_await std::move(replying);
    co_return reply;
}

Result<json::OrderedJson> mcp_new_key(McpState& state)
{
    // If storing fails, the function returns here, so neither the file nor the status is produced.
    TRY(store_new_mcp_key(state));
    // Rewritten after the store so the connection file carries the new key.
    write_mcp_json(state, McpFileKey::ReadWhenUnknown);
    return mcp_connector_info(state);
}

Result<json::OrderedJson> mcp_asks(McpState& state) { return mcp_open_asks(state); }

Result<bool> mcp_answer(McpState& state, std::uint64_t id, bool allow) { return mcp_answer_ask(state, id, allow); }

}
