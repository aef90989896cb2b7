#include "mcp/mcp_file.h"

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/json.h"
#include "core/result.h"
#include "mcp/mcp_settings.h"
#include "mcp/mcp_state.h"
#include "platform/folders.h"

namespace welkinor {

namespace {

Result<void> write_all(int file, std::string_view bytes)
{
    while (!bytes.empty()) {
        auto const written = ::write(file, bytes.data(), bytes.size());
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return Error { "write failed" };
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return ok();
}

// A private file beside the target, then renamed over it: a reader sees the old file or the new
// one, never a part.
Result<void> replace_private_file(std::filesystem::path const& target, std::string_view bytes)
{
    auto const partial = std::filesystem::path(target.string() + ".partial");
    int const file = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (file < 0)
        return Error { "open failed" };
    // An older leftover keeps its mode through O_CREAT; the key must not be readable by others.
    auto written = ::fchmod(file, 0600) == 0 ? write_all(file, bytes) : Result<void>(Error { "chmod failed" });
    if (::close(file) != 0 && !written.is_error())
        written = Error { "close failed" };
    if (written.is_error() || ::rename(partial.c_str(), target.c_str()) != 0) {
        ::unlink(partial.c_str());
        return Error { "write failed" };
    }
    return ok();
}

}

std::string mcp_json_text(std::string_view key, std::uint16_t port, McpRunning running)
{
    json::Json file = json::Json::object();
    file["key"] = key;
    file["port"] = port;
    file["running"] = running == McpRunning::Yes;
    return json::dump(file);
}

void write_mcp_json(McpState& state, std::uint16_t port, McpRunning running)
{
    auto const text = mcp_json_text(mcp_key(state), port, running);
    if (create_private_folder(state.data_dir).is_error())
        return;
    // A folder made earlier by something else may be open to others; it holds the key now.
    (void)::chmod(state.data_dir.c_str(), 0700);
    (void)replace_private_file(state.data_dir / mcp_file_name, text);
}

}
