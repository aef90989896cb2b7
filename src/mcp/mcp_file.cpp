#include "mcp/mcp_file.h"

#include <mutex>

#include <sys/stat.h>

#include "core/json.h"
#include "core/replace_file.h"
#include "mcp/mcp_server.h"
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

void write_mcp_json(McpState& state, McpFileKey key_source)
{
    // Before the lock: a first read of the key waits for the database, and the quit's write must not.
    auto const key = file_key(state, key_source);
    if (!key)
        return;
    if (create_private_folder(state.data_dir).is_error())
        return;
    // A folder made earlier by something else may be open to others; it holds the key now.
    (void)::chmod(state.data_dir.c_str(), 0700);
    std::scoped_lock const writing(state.file_write);
    // Read under the lock: a start, a stop or a new key after the reads above writes again after this.
    auto const port = mcp_served_port(state);
    auto const kept = mcp_known_key(state);
    auto const text = mcp_json_text(kept ? *kept : *key, port, port != 0 ? McpRunning::Yes : McpRunning::No);
    (void)replace_file(state.data_dir / mcp_file_name, text, FileAccess::OwnerOnly);
}

}
