/*
 * Puts SIGPIPE back at SIG_DFL with an empty mask, and a failing sigaction fails the test.
 */
#include "support/broken_pipe_signal.h"

#include <csignal>

#include <gtest/gtest.h>

namespace welkinor::testing {

void default_broken_pipe_signal()
{
    struct sigaction by_default {};
    by_default.sa_handler = SIG_DFL;
    sigemptyset(&by_default.sa_mask);
    EXPECT_EQ(::sigaction(SIGPIPE, &by_default, nullptr), 0);
}

}
