#pragma once

// The endpoint's HTTP side: the accept loop of one run and the serving of each connection.
// Only the endpoint's start includes this header; the HTTP library stays in the .cpp.

#include <memory>

#include <boost/asio/ip/tcp.hpp>

namespace welkinor {

struct McpState;
class McpServerRun;

// Starts the accept loop of `run` on the runtime: it serves every connection it accepts as a
// task of its own until the run stops, and then closes the listener and tells the run.
void spawn_mcp_accept_loop(
    std::shared_ptr<McpState> state, std::shared_ptr<McpServerRun> run, boost::asio::ip::tcp::acceptor listener);

}
