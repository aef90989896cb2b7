#pragma once

// Runs one coroutine on a Runtime from a test's thread and hands back its value.

#include <atomic>
#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <type_traits>

#include <gtest/gtest.h>

#include "core/runtime.h"
#include "support/wait_until.h"

namespace welkinor::testing {

template<typename T>
struct TaskOutcome {
    std::optional<T> value;
    std::exception_ptr failure;
    std::atomic<bool> done { false };
};

template<typename T>
asio::awaitable<void> capture_outcome(asio::awaitable<T> task, std::shared_ptr<TaskOutcome<T>> outcome)
{
    try {
        auto value = co_await std::move(task);
        outcome->value.emplace(std::move(value));
    } catch (...) {
        outcome->failure = std::current_exception();
    }
    outcome->done.store(true);
}

// Spawns `task`, waits up to `limit` for it and returns its value; an exception thrown by the task
// is rethrown here. A task still running at the limit fails the test and gives no value.
template<typename T>
std::optional<T> run_task(Runtime& runtime, asio::awaitable<T> task,
    std::chrono::milliseconds limit = std::chrono::seconds(10))
{
    auto outcome = std::make_shared<TaskOutcome<T>>();
    spawn(runtime, "test task", capture_outcome(std::move(task), outcome));
    if (!wait_until([&] { return outcome->done.load(); }, limit)) {
        ADD_FAILURE() << "the task did not finish in time";
        return std::nullopt;
    }
    if (outcome->failure)
        std::rethrow_exception(outcome->failure);
    return std::move(outcome->value);
}

}
