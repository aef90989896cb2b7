#pragma once

// The window process as a child of the core: one the core started (GSubprocess), or the one the
// launcher started before it became the core, known by its pid. Either way it is reaped whenever
// it ends, and a signal never reaches a process that has been reaped (whose pid may be reused).
// Main thread.

#include <cstdint>
#include <memory>
#include <optional>

#include <gio/gio.h>
#include <sys/types.h>

namespace welkinor {

class WindowChild {
public:
    // Takes the reference.
    explicit WindowChild(GSubprocess* process);
    // A running child of this process.
    explicit WindowChild(pid_t pid);
    ~WindowChild();
    WindowChild(WindowChild const&) = delete;
    WindowChild& operator=(WindowChild const&) = delete;

    // Nothing once the process has been reaped.
    std::optional<std::int64_t> pid() const;
    // Asks the process to end, unless it has ended already.
    void terminate();

private:
    struct Adopted;
    GSubprocess* m_process { nullptr };
    std::shared_ptr<Adopted> m_adopted;
};

}
