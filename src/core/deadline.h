#pragma once

// A time limit around one awaited operation. The outcome is std::optional: empty means the
// deadline passed first (the timed-out outcome); a value means the operation finished in time.
// An operation of type void gives std::optional<std::monostate>.
//
// When the deadline passes, the operation receives cancellation through Asio's cancellation
// slots and with_deadline returns as soon as it has stopped; the runtime's own helpers
// (timers, sockets, run_blocking, HTTP) all stop at once. An exception from the operation
// propagates. When the awaiting task is cancelled, the operation's own outcome is the answer:
// its exception (operation_aborted, for the runtime's helpers), or its value when it finished
// anyway. A result that arrived is never dropped for the cancellation: a caller must see that a
// mail was accepted, or the reason its own code gave for stopping.
//
// Run it inside a task started by spawn(): the operation and the timer share the task's strand.
// T must be default-constructible (Asio builds a placeholder on the cancelled path).

#include <chrono>
#include <exception>
#include <optional>
#include <type_traits>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace welkinor {

namespace asio = boost::asio;

template<typename T>
using DeadlineOutcome = std::optional<std::conditional_t<std::is_void_v<T>, std::monostate, T>>;

template<typename T>
asio::awaitable<DeadlineOutcome<T>> with_deadline(std::chrono::steady_clock::duration limit,
    asio::awaitable<T> operation)
{
    auto executor = co_await asio::this_coro::executor;
    asio::steady_timer timer(executor, limit);
    // wait_for_one, not the awaitable `||` operator: that one waits for a success, so an
    // operation that fails would be reported as a time-out only when the timer fires.
    // The group is a named local: g++ 12 destroys temporaries of an awaited full-expression twice.
    auto group = asio::experimental::make_parallel_group(
        asio::co_spawn(executor, std::move(operation), asio::deferred), timer.async_wait(asio::deferred));
    auto outcome = co_await std::move(group).async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);

    auto const& order = std::get<0>(outcome);
    auto const& failure = std::get<1>(outcome);
    auto const& timer_error = std::get<std::tuple_size_v<decltype(outcome)> - 1>(outcome);
    // The timer stops early only when the awaiting task itself was cancelled; the operation was
    // cancelled with it and has ended too, one way or the other.
    if (order[0] == 0 || timer_error) {
        if (failure)
            std::rethrow_exception(failure);
        if constexpr (std::is_void_v<T>)
            co_return std::monostate {};
        else
            co_return std::move(std::get<2>(outcome));
    }
    co_return std::nullopt;
}

}
