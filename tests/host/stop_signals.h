#pragma once

// How the fake server programs run until a test stops them: SIGINT and SIGTERM are blocked
// before any server thread starts (so no such thread ever takes them), then the main thread
// waits for one.

#include <csignal>

#include <pthread.h>

namespace welkinor::testing {

inline sigset_t block_stop_signals()
{
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    return stop_signals;
}

inline void wait_for_stop_signal(sigset_t const& stop_signals)
{
    int received = 0;
    sigwait(&stop_signals, &received);
}

}
