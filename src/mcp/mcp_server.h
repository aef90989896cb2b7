#pragma once

// Starting and stopping the endpoint. It runs exactly between a start and the next stop; a start
// while it runs changes nothing, and a stop runs in full whether it ran or not.

#include <cstdint>
#include <memory>

#include "core/result.h"
#include "mcp/mcp_file.h"

namespace welkinor {

struct McpState;

// The port served, 0 while stopped.
std::uint16_t mcp_served_port(McpState& state);

// Listens on 127.0.0.1 at the configured port, else at a port the system picks, stores the bound
// port in `mcp.port` and mcp.json, and starts the accept loop. Gives the port now served, or
// "could not listen on this computer: {}". Blocking (settings and the file): call it off the
// window's thread.
Result<std::uint16_t> start_mcp_server(std::shared_ptr<McpState> const& state);

// Ends the accept loop and closes its connections, forgets every session, refuses every open
// ask and writes mcp.json as not running, with the key `key_source` gives.
void stop_mcp_server(McpState& state, McpFileKey key_source = McpFileKey::ReadWhenUnknown);

// After the data was reset: the connector's mode, key and port went with the old data file. The
// key is read again from the new data, and the endpoint stops (writing mcp.json as not running)
// unless the data that is now in use still sets a mode.
void mcp_follow_data_reset(McpState& state);

// The start at launch: a task that starts the endpoint unless the mode is "off", keeping a
// failure as the status's error.
void start_mcp_at_launch(std::shared_ptr<McpState> state);

}
