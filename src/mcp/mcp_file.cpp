#include "mcp/mcp_file.h"

#include <sys/stat.h>

#include "core/json.h"
#include "core/replace_file.h"
#include "mcp/mcp_settings.h"
#include "mcp/mcp_state.h"
#include "platform/folders.h"

namespace welkinor {

std::string mcp_json_text(std::string_view key, std::uint16_t port, McpRunning running)
{
    json::Json file = json::Json::object();
    file["key"] = key;
    file["port"] = port;
    file["running"] = running == McpRunning::Yes;
    return json::dump(file);
}

namespace {

std::optional<std::string> file_key(McpState& state, McpFileKey source)
{
    if (source == McpFileKey::ReadWhenUnknown)
        return mcp_key(state);
    if (auto const kept = mcp_known_key(state))
        return *kept;
    return std::nullopt;
}

}

void write_mcp_json(McpState& state, std::uint16_t port, McpRunning running, McpFileKey key_source)
{
    auto const key = file_key(state, key_source);
    if (!key)
        return;
    auto const text = mcp_json_text(*key, port, running);
    if (create_private_folder(state.data_dir).is_error())
        return;
    // A folder made earlier by something else may be open to others; it holds the key now.
    (void)::chmod(state.data_dir.c_str(), 0700);
    (void)replace_file(state.data_dir / mcp_file_name, text, FileAccess::OwnerOnly);
}

}
