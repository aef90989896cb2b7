#include "shell/main_loop.h"

#include <glib.h>

namespace welkinor {

void post_to_main_loop(std::function<void()> work)
{
    auto* heap = new std::function<void()>(std::move(work));
    // g_idle_add_full is thread-safe; sources of equal priority run in the order they were added.
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            (*static_cast<std::function<void()>*>(data))();
            return G_SOURCE_REMOVE;
        },
        heap, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

}
