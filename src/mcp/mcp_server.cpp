#include "mcp/mcp_server.h"

#include <chrono>

#include <boost/asio/ip/tcp.hpp>
#include <fmt/format.h>

#include "core/runtime.h"
#include "core/turns.h"
#include "data/settings.h"
#include "mcp/ask_person.h"
#include "mcp/mcp_file.h"
#include "mcp/mcp_http_front.h"
#include "mcp/mcp_server_run.h"
#include "mcp/mcp_sessions.h"
#include "mcp/mcp_settings.h"
#include "mcp/mcp_state.h"

namespace welkinor {

using asio::ip::tcp;

namespace {

// How long a stop waits for its listener to close; it takes one step of the task pool.
constexpr std::chrono::milliseconds listener_close_limit = std::chrono::seconds(5);

Result<tcp::acceptor> listen_on(Runtime& runtime, std::uint16_t port)
{
    tcp::acceptor listener(runtime.executor());
    tcp::endpoint const endpoint(asio::ip::address_v4::loopback(), port);
    boost::system::error_code error;
    listener.open(endpoint.protocol(), error);
    // An ordinary restart finds its old connections in TIME_WAIT and must still get its port.
    if (!error)
        listener.set_option(tcp::acceptor::reuse_address(true), error);
    if (!error)
        listener.bind(endpoint, error);
    if (!error)
        listener.listen(asio::socket_base::max_listen_connections, error);
    if (error)
        return Error { error.message() };
    return listener;
}

// The start, in its turn. Gives the port now served: 0 once the quit has stopped the connector.
Result<std::uint16_t> start_in_turn(std::shared_ptr<McpState> const& state)
{
    // 1. Running: nothing to do.
    if (auto const served = mcp_served_port(*state); served != 0)
        return served;
    // 2-3. The configured port, else one the system picks.
    auto listener = listen_on(state->runtime, mcp_configured_port(*state->data));
    if (listener.is_error()) {
        listener = listen_on(state->runtime, 0);
        if (listener.is_error())
            return Error::format("could not listen on this computer: {}", listener.error().text);
    }
    // 4. The port actually bound.
    boost::system::error_code error;
    auto const port = listener.value().local_endpoint(error).port();
    if (error)
        return Error { error.message() };
    // 5. Later starts try this port first.
    state->data->db.with([&](Database& database) { (void)set_setting(database, mcp_port_key, std::to_string(port)); });
    // 6. The accept loop.
    auto run = std::make_shared<McpServerRun>();
    spawn_mcp_accept_loop(state, run, listener.release_value());
    // 7. The quit's stop does not wait for this turn: after it, this run ends unserved.
    bool const serving = state->server.with([&](McpServerSlot& slot) {
        if (slot.starts == McpStarts::Ended)
            return false;
        slot.run = run;
        slot.port = port;
        return true;
    });
    if (!serving) {
        run->stop();
        return std::uint16_t { 0 };
    }
    // 8.
    state->last_error.set(std::nullopt);
    // 9.
    write_mcp_json(*state, McpFileKey::ReadWhenUnknown);
    return port;
}

enum class McpStop {
    // Until the next start.
    UntilAStart,
    // At quit.
    ForGood,
};

// Ends the run, forgets every session and refuses every open ask. Gives the run that was ended.
std::shared_ptr<McpServerRun> end_run(McpState& state, McpStop stop)
{
    // 1. The accept loop and the connections it accepted.
    auto run = state.server.with([&](McpServerSlot& slot) {
        if (stop == McpStop::ForGood)
            slot.starts = McpStarts::Ended;
        return std::move(slot.run);
    });
    if (run)
        run->stop();
    // 2.
    clear_mcp_sessions(state);
    // 3. Every waiting change ends as not allowed.
    refuse_open_asks(state);
    return run;
}

void stop_in_turn(McpState& state)
{
    // The next start may want this listener's port: the turn ends once it is free.
    if (auto const run = end_run(state, McpStop::UntilAStart))
        (void)run->wait_for_listener_closed(listener_close_limit);
    // 4.
    write_mcp_json(state, McpFileKey::ReadWhenUnknown);
}

asio::awaitable<void> start_at_launch(std::shared_ptr<McpState> state)
{
    auto starting = run_in_turn(state->turns, [state] {
        if (mcp_mode(*state->data) == mcp_mode_off)
            return;
        auto const started = start_in_turn(state);
        if (started.is_error())
            state->last_error.set(started.error().text);
    });
    co_await std::move(starting);
}

}

std::uint16_t mcp_served_port(McpState& state)
{
    return state.server.with([](McpServerSlot& slot) { return slot.run ? slot.port : std::uint16_t { 0 }; });
}

asio::awaitable<Result<void>> switch_mcp_server(std::shared_ptr<McpState> state, std::string mode)
{
    // The mode is stored in the same turn, so the mode stored last is the one the endpoint follows.
    auto switching = run_in_turn(state->turns, [state, mode]() -> Result<void> {
        TRY(state->data->db.with([&](Database& database) { return set_setting(database, mcp_mode_key, mode); }));
        if (mode == mcp_mode_off)
            stop_in_turn(*state);
        else
            TRY(start_in_turn(state));
        return ok();
    });
    // Awaited as a named local: g++ 12 destroys temporaries of an awaited full-expression twice.
    auto switched = co_await std::move(switching);
    co_return switched;
}

void stop_mcp_server(McpState& state)
{
    state.turns.run_and_wait([&state] { stop_in_turn(state); });
}

void stop_mcp_server_at_quit(McpState& state)
{
    // Neither the database nor the listener's close is waited for: the file gets the key read
    // earlier, and the process's end closes the listener.
    (void)end_run(state, McpStop::ForGood);
    write_mcp_json(state, McpFileKey::KeptOnly);
}

void mcp_follow_data_reset(McpState& state)
{
    state.turns.run_and_wait([&state] {
        forget_mcp_key(state);
        if (mcp_mode(*state.data) == mcp_mode_off)
            stop_in_turn(state);
    });
}

void start_mcp_at_launch(std::shared_ptr<McpState> state)
{
    auto& runtime = state->runtime;
    spawn(runtime, "starting the assistant connector", start_at_launch(std::move(state)));
}

}
