#pragma once

// Notes for whoever started the program, on standard error. Writing one must never end the
// process: the terminal it was started from may be gone (after a hang-up every write to it
// fails), or standard error may be a pipe whose reader has quit. A note that cannot be written
// is dropped, whatever the reason; the program goes on, or ends with the code it would have.
// That holds once the program has called ignore_broken_pipes.

#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace welkinor {

// Makes a write to a pipe or socket whose reader is gone fail (EPIPE) instead of ending the
// process with SIGPIPE. Every program calls it first, before its first note: GLib ignores the
// signal as well, but only once it makes its first socket (when the bus is asked for), and a
// note written before that, or by a process that never asks, would end it.
void ignore_broken_pipes() noexcept;

// Writes `text` as it is. Never throws.
void write_to_standard_error(std::string_view text) noexcept;

// Formats and writes the note. Never throws: a note that cannot be formatted is dropped too.
template<typename... Args>
void print_to_standard_error(fmt::format_string<Args...> format, Args&&... args) noexcept
{
    try {
        write_to_standard_error(fmt::format(format, std::forward<Args>(args)...));
    } catch (...) {
        // Out of memory: nothing more to say.
    }
}

}
