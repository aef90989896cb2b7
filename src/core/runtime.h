#pragma once

// The async runtime: one pool for tasks, one for calls that block (SQLite, the keyring, name
// lookups), the HTTP engine (one thread driving every transfer, which may each take minutes and
// so must never occupy the blocking pool); and one ordered worker, a single thread for blocking work that must keep the
// order it was handed over in. Every detached task starts through spawn(), which catches
// everything.
//
// Threading rule: every task runs on its own strand, so one task's steps never overlap and
// cancellation is always delivered on the thread that runs the task.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "core/result.h"

namespace welkinor {

namespace asio = boost::asio;

// Reports a task that ended by an exception or an error: what the task was, and the failure.
using FailureHook = std::function<void(std::string_view what, std::string_view text)>;
using MainLoopPoster = std::function<void(std::function<void()>)>;

struct RuntimeOptions {
    static std::size_t default_task_threads();

    std::size_t task_threads = default_task_threads();
    std::size_t blocking_threads = 4;
    // How long destruction waits for busy threads before leaving them to finish on their own.
    std::chrono::milliseconds shutdown_grace = std::chrono::seconds(2);
};

namespace detail {
struct RuntimeCore;
struct Worker;
class HttpEngine;
}

class Runtime;
class TaskHandle;
TaskHandle spawn_cancellable(Runtime& runtime, std::string what, asio::awaitable<void> task);
TaskHandle spawn_cancellable(Runtime& runtime, std::string what, asio::awaitable<Result<void>> task);

class Runtime {
public:
    explicit Runtime(RuntimeOptions options = {});
    ~Runtime();
    Runtime(Runtime const&) = delete;
    Runtime& operator=(Runtime const&) = delete;

    asio::any_io_executor executor() const;
    asio::any_io_executor blocking_executor() const;
    // Drives every HTTP transfer (see HttpClient).
    detail::HttpEngine& http_engine() const;
    // One thread: what is posted here runs one piece at a time, in the order it was posted, and
    // waits for nothing but the work before it (the blocking pool may be full of abandoned calls).
    asio::any_io_executor ordered_executor() const;

    // Default: one line on stderr. Safe to call while tasks run.
    void set_failure_hook(FailureHook hook);
    void report_failure(std::string_view what, std::string_view text) const;

    // The window's main loop installs its poster when it exists. Until then (and in tests)
    // work posted to the main loop runs one piece at a time, in order, on a strand of the task
    // pool, so nothing posted is ever dropped.
    void set_main_loop_poster(MainLoopPoster poster);
    void post_to_main(std::function<void()> work) const;

    // Stops every pool (queued work is dropped, running handlers finish) and waits at most
    // `grace` for the threads. Threads still busy after that are left to finish on their own;
    // they keep everything they use alive. Quit calls this with no grace before ending the
    // process. Call it from the thread that owns the runtime; a second call does nothing.
    void shutdown(std::chrono::milliseconds grace);

private:
    friend TaskHandle spawn_cancellable(Runtime&, std::string, asio::awaitable<void>);
    friend TaskHandle spawn_cancellable(Runtime&, std::string, asio::awaitable<Result<void>>);

    std::shared_ptr<detail::RuntimeCore> m_core;
    std::vector<detail::Worker> m_workers;
    std::chrono::milliseconds m_shutdown_grace;
};

// Cancels a task started by spawn_cancellable() together with everything it awaits: timers,
// socket waits, blocking calls (abandoned) and HTTP transfers (aborted).
class TaskHandle {
public:
    struct State;

    TaskHandle() = default;
    explicit TaskHandle(std::shared_ptr<State> state)
        : m_state(std::move(state))
    {
    }

    // Emits terminal cancellation on the task's strand. Any thread; more than once is harmless.
    void cancel() const;
    bool is_finished() const;

private:
    std::shared_ptr<State> m_state;
};

// An exception's text for the log; "unknown exception" when it is not a std::exception.
std::string describe_exception(std::exception_ptr const& failure);
// Whether the exception is the one a cancelled wait ends with (operation_aborted).
bool is_cancellation(std::exception_ptr const& failure);

// The one way to start a detached task. An exception, or an error returned by a
// Result<void> task, goes to the runtime's failure hook; nothing escapes.
void spawn(Runtime& runtime, std::string what, asio::awaitable<void> task);
void spawn(Runtime& runtime, std::string what, asio::awaitable<Result<void>> task);
TaskHandle spawn_cancellable(Runtime& runtime, std::string what, asio::awaitable<void> task);
TaskHandle spawn_cancellable(Runtime& runtime, std::string what, asio::awaitable<Result<void>> task);

namespace detail {

template<typename T>
using ValueOrMonostate = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

// Runs `call` where `hand_over` puts it (a pool, or a queue of turns: it is given a job to run
// once) and resumes the awaiting coroutine on its own executor. When the coroutine is cancelled
// first, it resumes at once with operation_aborted; `on_abandon` runs then (to ask the call to
// stop early) and the call, kept alive, later drops its result.
template<typename Call, typename HandOver>
asio::awaitable<std::invoke_result_t<Call&>> run_abandonable(
    HandOver hand_over, Call call, std::function<void()> on_abandon)
{
    using T = std::invoke_result_t<Call&>;
    using Value = ValueOrMonostate<T>;
    using Channel = asio::experimental::concurrent_channel<void(
        boost::system::error_code, std::exception_ptr, std::optional<Value>)>;

    auto cancellation = co_await asio::this_coro::cancellation_state;
    if (cancellation.cancelled() != asio::cancellation_type::none)
        throw boost::system::system_error(asio::error::operation_aborted);

    auto executor = co_await asio::this_coro::executor;
    // Room for one message, so the call can always hand over its result and finish, even when
    // nobody receives it any more.
    auto channel = std::make_shared<Channel>(executor, 1);
    hand_over([channel, call = std::move(call)]() mutable {
        std::exception_ptr failure;
        std::optional<Value> value;
        try {
            if constexpr (std::is_void_v<T>) {
                call();
                value.emplace();
            } else {
                value.emplace(call());
            }
        } catch (...) {
            failure = std::current_exception();
        }
        (void)channel->try_send(boost::system::error_code {}, failure, std::move(value));
    });

    auto received = co_await channel->async_receive(asio::as_tuple(asio::use_awaitable));
    auto& [error, failure, value] = received;
    if (error) {
        if (on_abandon)
            on_abandon();
        throw boost::system::system_error(asio::error::operation_aborted);
    }
    if (failure)
        std::rethrow_exception(failure);
    if constexpr (!std::is_void_v<T>)
        co_return std::move(*value);
}

}

// Runs a blocking call on the blocking pool and resumes on the awaiting task's strand. A
// cancelled or timed-out awaiter does not wait for it: the call is abandoned (kept alive, its
// result dropped). An exception thrown by the call is rethrown in the awaiter.
template<typename Call>
asio::awaitable<std::invoke_result_t<Call&>> run_blocking(Runtime& runtime, Call call)
{
    auto hand_over = [pool = runtime.blocking_executor()](auto job) { asio::post(pool, std::move(job)); };
    return detail::run_abandonable(std::move(hand_over), std::move(call), {});
}

}
