/*
 * Session ids are made from 16 random bytes, and the table behind them lives in McpState's
 * `sessions`, which is Guarded. Each function takes that lock for one operation only, so a find
 * and a later remove are never one step. Names are copied out, so none of them points into the map
 * after its lock is released.
 */
#include "mcp/mcp_sessions.h"

#include <array>
#include <cstdint>

#include <fmt/format.h>

#include "mcp/mcp_state.h"
#include "platform/system.h"

namespace welkinor {

std::string new_session_id()
{
    // 16 bytes, each written as two hex digits, give the 32-character id; 103 reserves exactly
    // that.
    std::array<std::uint8_t, 16> bytes {};
    // The kernel's random source does not fail on a running system; the check keeps a failure
    // from handing out a predictable id all the same.
    if (fill_random(bytes).is_error())
        throw std::runtime_error("no random bytes for a session id");
    std::string id;
    id.reserve(32);
    for (auto const byte : bytes)
        fmt::format_to(std::back_inserter(id), "{:02x}", byte);
    return id;
}

void insert_mcp_session(McpState& state, std::string id, std::string client)
{
    state.sessions.with([&](McpSessions& sessions) {
        // With 50 stored, the next insert empties the table and leaves 1, so the table never holds
        // more than 50 sessions.
        if (sessions.size() >= mcp_session_purge_at)
            sessions.clear();
        // An id already present keeps its place and takes the new client name.
        sessions.insert_or_assign(std::move(id), std::move(client));
    });
}

std::optional<std::string> find_mcp_session(McpState& state, std::string_view id)
{
    return state.sessions.with([&](McpSessions& sessions) -> std::optional<std::string> {
        // The map is keyed by std::string with the default hash, so the view is copied into a
        // string to look it up.
        auto const found = sessions.find(std::string(id));
        if (found == sessions.end())
            return std::nullopt;
        return found->second;
    });
}

void remove_mcp_session(McpState& state, std::string_view id)
{
    state.sessions.with([&](McpSessions& sessions) { sessions.erase(std::string(id)); });
}

void clear_mcp_sessions(McpState& state)
{
    state.sessions.with([](McpSessions& sessions) { sessions.clear(); });
}

std::string client_name_or_default(std::optional<std::string> name)
{
    // None, or a moved-in name, gives "An AI assistant" for none and the given name otherwise.
    return name ? std::move(*name) : std::string(mcp_default_client_name);
}

}
