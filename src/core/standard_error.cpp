#include "core/standard_error.h"

#include <csignal>
#include <cstdio>

namespace welkinor {

void ignore_broken_pipes() noexcept
{
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    (void)::sigaction(SIGPIPE, &ignore, nullptr);
}

void write_to_standard_error(std::string_view text) noexcept
{
    // stdio, unlike fmt's printing, reports a failed write only in its return value, which is of
    // no use here.
    (void)std::fwrite(text.data(), 1, text.size(), stderr);
}

}
