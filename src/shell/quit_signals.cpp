#include "shell/quit_signals.h"

#include <array>
#include <csignal>

#include <glib-unix.h>

namespace welkinor {

namespace {

constexpr std::array quit_signals { SIGTERM, SIGINT, SIGHUP };

// Nothing in this process has changed the signal's handling before this runs, so what it finds
// is what the process was started with (an ignored signal stays ignored across exec).
bool is_ignored(int signal)
{
    struct sigaction current {};
    return sigaction(signal, nullptr, &current) == 0 && current.sa_handler == SIG_IGN;
}

gboolean on_quit_signal(gpointer data)
{
    static_cast<DesktopApplication*>(data)->exit(0);
    return G_SOURCE_CONTINUE;
}

}

void quit_on_signals(DesktopApplication& application)
{
    for (int const signal : quit_signals) {
        if (!is_ignored(signal))
            g_unix_signal_add(signal, on_quit_signal, &application);
    }
}

}
