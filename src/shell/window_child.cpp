#include "shell/window_child.h"

#include <csignal>
#include <cstdlib>

namespace welkinor {

// Shared with the child watch, which marks the process reaped even after the WindowChild is gone.
struct WindowChild::Adopted {
    pid_t pid;
    bool reaped { false };
};

WindowChild::WindowChild(GSubprocess* process)
    : m_process(process)
{
    // Reaps the process whenever it ends, so an ended window never lingers as a zombie.
    g_subprocess_wait_async(process, nullptr, [](GObject* source, GAsyncResult* result, gpointer) {
        (void)g_subprocess_wait_finish(G_SUBPROCESS(source), result, nullptr);
        g_object_unref(source);
    }, g_object_ref(process));
}

WindowChild::WindowChild(pid_t pid)
    : m_adopted(std::make_shared<Adopted>(Adopted { pid }))
{
    g_child_watch_add_full(G_PRIORITY_DEFAULT, pid, [](GPid, gint, gpointer data) {
        (*static_cast<std::shared_ptr<Adopted>*>(data))->reaped = true;
    }, new std::shared_ptr<Adopted>(m_adopted), [](gpointer data) {
        delete static_cast<std::shared_ptr<Adopted>*>(data);
    });
}

WindowChild::~WindowChild()
{
    if (m_process)
        g_object_unref(m_process);
}

std::optional<std::int64_t> WindowChild::pid() const
{
    if (m_adopted)
        return m_adopted->reaped ? std::nullopt : std::optional<std::int64_t>(m_adopted->pid);
    char const* identifier = g_subprocess_get_identifier(m_process);
    if (!identifier)
        return std::nullopt;
    return std::strtoll(identifier, nullptr, 10);
}

void WindowChild::terminate()
{
    if (m_process)
        g_subprocess_send_signal(m_process, SIGTERM);
    else if (!m_adopted->reaped)
        kill(m_adopted->pid, SIGTERM);
}

}
