#include "mcp/mcp_server_run.h"

#include <algorithm>

namespace welkinor {

void McpServerRun::set_accept_loop(TaskHandle handle)
{
    bool const stopped = m_tasks.with([&](Tasks& tasks) {
        tasks.accept_loop = handle;
        return tasks.stopped;
    });
    if (stopped)
        handle.cancel();
}

void McpServerRun::add_connection(TaskHandle handle)
{
    bool const stopped = m_tasks.with([&](Tasks& tasks) {
        if (tasks.stopped)
            return true;
        // Finished connections are dropped here, so a long run keeps only the open ones.
        std::erase_if(tasks.connections, [](TaskHandle const& task) { return task.is_finished(); });
        tasks.connections.push_back(handle);
        return false;
    });
    if (stopped)
        handle.cancel();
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
        connection.cancel();
}

}
