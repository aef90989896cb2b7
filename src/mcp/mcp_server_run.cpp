#include "mcp/mcp_server_run.h"

#include <algorithm>

namespace welkinor {

namespace {

// Without the key, and not already making room: what counts towards the cap.
bool is_unkeyed(std::shared_ptr<McpConnectionSlot> const& connection)
{
    return !connection->keyed.load(std::memory_order_relaxed) && !connection->making_room.load(std::memory_order_relaxed);
}

}

void McpServerRun::set_accept_loop(TaskHandle handle)
{
    bool const stopped = m_tasks.with([&](Tasks& tasks) {
        tasks.accept_loop = handle;
        return tasks.stopped;
    });
    if (stopped)
        handle.cancel();
}

void McpServerRun::add_connection(std::shared_ptr<McpConnectionSlot> connection)
{
    std::vector<std::shared_ptr<McpConnectionSlot>> making_room;
    bool const stopped = m_tasks.with([&](Tasks& tasks) {
        if (tasks.stopped)
            return true;
        // Finished connections are dropped here, so a long run keeps only the open ones.
        std::erase_if(tasks.connections, [](auto const& open) { return open->task.is_finished(); });
        auto unkeyed = static_cast<std::size_t>(std::count_if(tasks.connections.begin(), tasks.connections.end(), is_unkeyed));
        // Oldest first: the list keeps the order of acceptance. One that makes room stays listed
        // until it has ended, as it may turn out to be the assistant's.
        for (auto const& open : tasks.connections) {
            if (unkeyed < mcp_unkeyed_connection_cap)
                break;
            if (is_unkeyed(open)) {
                open->making_room.store(true, std::memory_order_relaxed);
                making_room.push_back(open);
                --unkeyed;
            }
        }
        tasks.connections.push_back(connection);
        return false;
    });
    for (auto const& old : making_room)
        (void)old->make_room->try_send(boost::system::error_code {});
    if (stopped)
        connection->task.cancel();
}

void McpServerRun::stop()
{
    auto const tasks = m_tasks.with([](Tasks& current) {
        current.stopped = true;
        Tasks taken { true, current.accept_loop, std::move(current.connections) };
        current.connections.clear();
        return taken;
    });
    tasks.accept_loop.cancel();
    for (auto const& connection : tasks.connections)
        connection->task.cancel();
}

void McpServerRun::listener_closed()
{
    std::scoped_lock const closing(m_closing);
    m_closed = true;
    m_closed_signal.notify_all();
}

bool McpServerRun::wait_for_listener_closed(std::chrono::milliseconds limit)
{
    std::unique_lock closing(m_closing);
    return m_closed_signal.wait_for(closing, limit, [this] { return m_closed; });
}

}
