#pragma once

// One run of the endpoint, from a start to its stop: the accept loop and every connection it
// accepted. Stopping a run ends the accept loop and closes its connections, so an assistant
// cannot keep reading after the person switched the connector off.

#include <vector>

#include "core/runtime.h"
#include "data/guarded.h"

namespace welkinor {

class McpServerRun {
public:
    void set_accept_loop(TaskHandle handle);
    // Keeps the connection's task for the stop; a run already stopped cancels it at once.
    void add_connection(TaskHandle handle);
    // Cancels the accept loop and every connection task. More than once is harmless.
    void stop();

private:
    struct Tasks {
        bool stopped { false };
        TaskHandle accept_loop;
        std::vector<TaskHandle> connections;
    };
    Guarded<Tasks> m_tasks { Tasks {} };
};

}
