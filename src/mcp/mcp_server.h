#pragma once

// Starting and stopping the endpoint. It runs exactly between a start and the next stop; a start
// while it runs changes nothing, and a stop runs in full whether it ran or not.
//
// Starts and stops take turns (McpState::turns), in the order they were asked for: each ends,
// its listener bound or closed and mcp.json written, before the next begins. Two switch-ons at
// once therefore bind one listener, and the file names the port that is served. Only the stop at
// quit does not wait for its turn; no start serves after it.

#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/result.h"

namespace welkinor {

namespace asio = boost::asio;

struct McpState;

// The port served, 0 while stopped.
std::uint16_t mcp_served_port(McpState& state);

// In its turn, stores `mode` (one of the three) in `mcp.mode`, then stops the endpoint for
// "off" and starts it otherwise. A start listens on 127.0.0.1 at the configured port, else at a
// port the system picks, stores the bound port in `mcp.port` and mcp.json, and starts the accept
// loop. The failure to store the mode, or "could not listen on this computer: {}".
asio::awaitable<Result<void>> switch_mcp_server(std::shared_ptr<McpState> state, std::string mode);

// In its turn, and waited for: ends the accept loop and closes its listener and connections,
// forgets every session, refuses every open ask and writes mcp.json as not running. Blocking
// (settings, the file and the listener's close): call it neither on the window's thread nor on
// the blocking pool, whose threads the turns take.
void stop_mcp_server(McpState& state);

// The stop at quit: at once, waiting neither for its turn nor for the database nor for the
// listener to close, since the process ends. mcp.json gets the key kept in memory, or is left as
// it is without one. A start under way or asked for later serves nothing.
void stop_mcp_server_at_quit(McpState& state);

// After the data was reset: the connector's mode, key and port went with the old data file. In
// its turn, and waited for as stop_mcp_server is: the key is read again from the new data, and
// the endpoint stops (writing mcp.json as not running) unless the data now in use sets a mode.
void mcp_follow_data_reset(McpState& state);

// The start at launch: a task that, in its turn, starts the endpoint unless the mode is "off",
// keeping a failure as the status's error.
void start_mcp_at_launch(std::shared_ptr<McpState> state);

}
