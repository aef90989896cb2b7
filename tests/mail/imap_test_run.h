#pragma once

// Runs one mail coroutine to its end from a test's thread; a task that does not finish throws,
// so the test fails instead of reading a value that is not there.

#include <chrono>
#include <ostream>
#include <stdexcept>

#include "mail/mail_error.h"
#include "support/run_task.h"

namespace welkinor {

// Failed expectations show the sentence, not the bytes.
inline void PrintTo(MailError const& error, std::ostream* out) { *out << mail_error_display(error); }

}

namespace welkinor::testing {

template<typename T>
T finish(Runtime& runtime, asio::awaitable<T> task, std::chrono::milliseconds limit = std::chrono::seconds(20))
{
    auto value = run_task(runtime, std::move(task), limit);
    if (!value)
        throw std::runtime_error("the task did not finish");
    return std::move(*value);
}

// A task that gives nothing back, as one that answers true once it has ended, for finish().
inline asio::awaitable<bool> ended(asio::awaitable<void> task)
{
    co_await std::move(task);
    co_return true;
}

}
