#pragma once

// One run of the endpoint, from a start to its stop: the accept loop and every connection it
// accepted. Stopping a run ends the accept loop and closes its connections, so an assistant
// cannot keep reading after the person switched the connector off.
//
// Connections that have not shown the key are capped: any local process can open them without
// the key and without sending a byte, and each holds one of the process's file descriptors. At
// the cap the oldest of them is asked to make room for the new one: it first reads a request
// head already waiting in its socket (an assistant's fresh connection may simply not have been
// read yet), and closes unless that head shows the key. A connection that has passed the key
// check is the assistant's and is never closed for a newcomer.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include "core/runtime.h"
#include "data/guarded.h"

namespace welkinor {

// How many connections without the key may be open at once.
inline constexpr std::size_t mcp_unkeyed_connection_cap = 64;

// Carries the one request to make room; room for it, so the run never waits.
using McpMakeRoomSignal = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;

// What the run knows of one connection: its task, whether a request on it passed the key check,
// and whether it was asked to make room. The connection's task sets `keyed`; the run reads it when
// it makes room, and then sets `making_room` and signals `make_room`.
struct McpConnectionSlot {
    explicit McpConnectionSlot(boost::asio::any_io_executor executor)
        : make_room(std::make_shared<McpMakeRoomSignal>(std::move(executor), 1))
    {
    }

    TaskHandle task;
    std::atomic<bool> keyed { false };
    std::atomic<bool> making_room { false };
    std::shared_ptr<McpMakeRoomSignal> make_room;
};

class McpServerRun {
public:
    void set_accept_loop(TaskHandle handle);
    // Keeps the connection for the stop; a run already stopped cancels it at once. At the cap of
    // connections without the key, the oldest of those is asked to make room first.
    void add_connection(std::shared_ptr<McpConnectionSlot> connection);
    // Cancels the accept loop and every connection task. More than once is harmless.
    void stop();
    // Told by the accept loop once its listener is closed, however the loop ended.
    void listener_closed();
    // Blocks until the listener is closed, so that the next start may bind its port again, or
    // until `limit` has passed (a task pool too busy to end the loop must not hold up every later
    // switch: a start that then finds the port taken listens on one the system picks). After
    // stop() the accept loop ends at its next step on the task pool. Whether it closed in time.
    bool wait_for_listener_closed(std::chrono::milliseconds limit);

private:
    struct Tasks {
        bool stopped { false };
        TaskHandle accept_loop;
        // Oldest first.
        std::vector<std::shared_ptr<McpConnectionSlot>> connections;
    };
    Guarded<Tasks> m_tasks { Tasks {} };
    std::mutex m_closing;
    std::condition_variable m_closed_signal;
    bool m_closed { false };
};

}
