/*
 * Runs the application's work on three io_contexts served by the Runtime's own threads (tasks,
 * blocking, and a one-thread ordered pool), next to a shared HTTP engine. All of it lives in a
 * RuntimeCore held by shared_ptr, and every thread keeps a copy. Spawned coroutines each get their
 * own strand on the tasks pool; their exceptions and error results go to the failure hook, or to
 * standard error when none is set. post_to_main goes to the poster the application set, or else to
 * a strand on the tasks pool. shutdown stops the HTTP engine and every pool, waits up to the grace
 * period, then detaches the threads still running.
 */
#include "core/runtime.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "core/http_engine.h"
#include "core/standard_error.h"

namespace welkinor {

namespace detail {

// An io_context served by our own threads rather than an asio::thread_pool: thread_pool's
// destructor always joins, and quit must not wait for a 180-second HTTP transfer.
struct Pool {
    // A request for 0 threads still gets one; the count is also the io_context's concurrency hint.
    explicit Pool(std::size_t wanted)
        : threads(std::max<std::size_t>(wanted, 1))
        , context(static_cast<int>(this->threads))
        , guard(context.get_executor())
    {
    }

    std::size_t threads;
    asio::io_context context;
    // Optional so shutdown can reset it; while it exists, run() does not return for lack of work.
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard;
};

// Everything the pools' threads touch. Each thread holds a reference, so a thread left busy at
// shutdown finds all of it alive when its call returns.
struct RuntimeCore {
    explicit RuntimeCore(RuntimeOptions const& options)
        : tasks(options.task_threads)
        , blocking(options.blocking_threads)
        , http(HttpEngine::start())
        , ordered(1)
        , main_fallback(asio::make_strand(tasks.context))
    {
    }

    void report_failure(std::string_view what, std::string_view text)
    {
        // The hook is copied under the lock and called outside it, so a hook that calls
        // set_failure_hook does not deadlock on the non-recursive mutex.
        FailureHook current;
        {
            std::lock_guard lock(mutex);
            current = hook;
        }
        if (current) {
            current(what, text);
            return;
        }
        print_to_standard_error("welkinor: task \"{}\" failed: {}\n", what, text);
    }

    Pool tasks;
    Pool blocking;
    std::shared_ptr<HttpEngine> http;
    Pool ordered;
    asio::strand<asio::io_context::executor_type> main_fallback;

    std::mutex mutex;
    FailureHook hook;
    MainLoopPoster poster;

    std::mutex exit_mutex;
    std::condition_variable exited;
    // Changed only under exit_mutex; shutdown waits for it to reach zero.
    std::size_t running_threads = 0;
};

struct Worker {
    std::thread thread;
    // Shared between the thread and its Worker entry; shutdown joins the threads that set it and
    // detaches the rest.
    std::shared_ptr<std::atomic<bool>> finished;
};

}

std::string describe_exception(std::exception_ptr const& failure)
{
    try {
        std::rethrow_exception(failure);
    } catch (std::exception const& exception) {
        return exception.what();
    } catch (...) {
        return "unknown exception";
    }
}

bool is_cancellation(std::exception_ptr const& failure)
{
    try {
        std::rethrow_exception(failure);
    } catch (boost::system::system_error const& error) {
        // Only operation_aborted counts; any other system error or exception gives false.
        return error.code() == asio::error::operation_aborted;
    } catch (...) {
        return false;
    }
}

namespace {

void start_threads(std::shared_ptr<detail::RuntimeCore> const& core, detail::Pool& pool,
    std::vector<detail::Worker>& workers)
{
    for (std::size_t i = 0; i < pool.threads; ++i) {
        auto finished = std::make_shared<std::atomic<bool>>(false);
        {
            std::lock_guard lock(core->exit_mutex);
            ++core->running_threads;
        }
        // The thread holds the core by shared_ptr, and the pool is a member of the core, so both
        // stay alive even after the thread is detached.
        std::thread thread([core, &pool, finished] {
            while (true) {
                // run() rethrows what escaped a handler; the loop reports it and runs again, so
                // one failing handler does not end the thread. It leaves only when run returns
                // normally.
                try {
                    pool.context.run();
                    break;
                } catch (...) {
                    core->report_failure("runtime", describe_exception(std::current_exception()));
                }
            }
            // The flag and the count change together under the lock, so shutdown's wait and its
            // later finished check agree.
            std::lock_guard lock(core->exit_mutex);
            finished->store(true);
            --core->running_threads;
            core->exited.notify_all();
        });
        workers.push_back({ std::move(thread), std::move(finished) });
    }
}

}

std::size_t RuntimeOptions::default_task_threads()
{
    // hardware_concurrency is 0 when unknown; the floor of 2 covers that.
    return std::max<std::size_t>(2, std::thread::hardware_concurrency());
}

Runtime::Runtime(RuntimeOptions options)
    : m_core(std::make_shared<detail::RuntimeCore>(options))
    , m_shutdown_grace(options.shutdown_grace)
{
    start_threads(m_core, m_core->tasks, m_workers);
    start_threads(m_core, m_core->blocking, m_workers);
    start_threads(m_core, m_core->ordered, m_workers);
}

Runtime::~Runtime()
{
    shutdown(m_shutdown_grace);
}

void Runtime::shutdown(std::chrono::milliseconds grace)
{
    // After the first shutdown the list is empty, so the destructor's call after an explicit
    // shutdown does nothing.
    if (m_workers.empty())
        return;
    m_core->http->stop(grace);
    for (auto* pool : { &m_core->tasks, &m_core->blocking, &m_core->ordered }) {
        // Dropping the guard lets run return once out of work; stop makes it return now, even with
        // handlers still queued.
        pool->guard.reset();
        pool->context.stop();
    }
    {
        std::unique_lock lock(m_core->exit_mutex);
        // Waits at most the grace period, returning early once every thread has left its loop.
        m_core->exited.wait_for(lock, grace, [this] { return m_core->running_threads == 0; });
    }
    for (auto& worker : m_workers) {
        // A thread still busy after the grace period is detached; its own shared_ptr keeps the
        // core alive until it returns.
        if (worker.finished->load())
            worker.thread.join();
        else
            worker.thread.detach();
    }
    m_workers.clear();
}

asio::any_io_executor Runtime::executor() const { return m_core->tasks.context.get_executor(); }
asio::any_io_executor Runtime::blocking_executor() const { return m_core->blocking.context.get_executor(); }
detail::HttpEngine& Runtime::http_engine() const { return *m_core->http; }
asio::any_io_executor Runtime::ordered_executor() const { return m_core->ordered.context.get_executor(); }

void Runtime::set_failure_hook(FailureHook hook)
{
    std::lock_guard lock(m_core->mutex);
    m_core->hook = std::move(hook);
}

void Runtime::report_failure(std::string_view what, std::string_view text) const
{
    m_core->report_failure(what, text);
}

void Runtime::set_main_loop_poster(MainLoopPoster poster)
{
    std::lock_guard lock(m_core->mutex);
    m_core->poster = std::move(poster);
}

void Runtime::post_to_main(std::function<void()> work) const
{
    MainLoopPoster poster;
    {
        std::lock_guard lock(m_core->mutex);
        poster = m_core->poster;
    }
    if (poster) {
        poster(std::move(work));
        return;
    }
    // A raw pointer: the handler lives inside the core's own context, which outlives it.
    asio::post(m_core->main_fallback, [core = m_core.get(), work = std::move(work)] {
        try {
            work();
        } catch (...) {
            core->report_failure("main loop", describe_exception(std::current_exception()));
        }
    });
}

struct TaskHandle::State {
    std::weak_ptr<detail::RuntimeCore> core;
    asio::any_io_executor strand;
    asio::cancellation_signal signal;
    std::atomic<bool> cancel_requested { false };
    std::atomic<bool> finished { false };
};

void TaskHandle::cancel() const
{
    if (!m_state)
        return;
    // Set before posting so on_done can tell a requested cancellation from an abort that nobody
    // asked for.
    m_state->cancel_requested.store(true);
    // The core must be alive for its strand to take the post.
    auto core = m_state->core.lock();
    if (!core)
        return;
    // The signal is emitted on the task's own strand, in turn with the coroutine's steps, and not
    // at all once the task has finished.
    asio::post(m_state->strand, [state = m_state] {
        if (!state->finished.load())
            state->signal.emit(asio::cancellation_type::terminal);
    });
}

bool TaskHandle::is_finished() const
{
    // A default handle with no state reports false.
    return m_state && m_state->finished.load();
}

namespace {

template<typename T>
std::shared_ptr<TaskHandle::State> start_task(std::shared_ptr<detail::RuntimeCore> const& core,
    std::string what, asio::awaitable<T> task)
{
    auto state = std::make_shared<TaskHandle::State>();
    state->core = core;
    // One strand per task: tasks run in parallel, while each task's steps and cancel's emit are
    // serialized.
    state->strand = asio::make_strand(core->tasks.context);

    // on_done runs on the core's own context, so a raw core pointer is enough; state is shared to
    // read the cancel flag.
    auto on_done = [core = core.get(), what = std::move(what), state](
                       std::exception_ptr failure, auto... result) {
        if (failure) {
            // A task cancelled through its handle while waiting ends with operation_aborted and is
            // not reported; the same exception without a cancel request is reported.
            bool const cancelled_on_request = state->cancel_requested.load() && is_cancellation(failure);
            if (!cancelled_on_request)
                core->report_failure(what, describe_exception(failure));
        } else if constexpr (sizeof...(result) == 1) {
            auto const& outcome = std::get<0>(std::forward_as_tuple(result...));
            if (outcome.is_error())
                core->report_failure(what, outcome.error().text);
        }
        // Set last, so a cancel posted after this point finds the task finished and emits nothing.
        state->finished.store(true);
    };

    // Binding the signal's slot to the completion handler is what lets emit reach the running
    // coroutine.
    asio::co_spawn(state->strand, std::move(task),
        asio::bind_cancellation_slot(state->signal.slot(), std::move(on_done)));
    return state;
}

}

void spawn(Runtime& runtime, std::string what, asio::awaitable<void> task)
{
    (void)spawn_cancellable(runtime, std::move(what), std::move(task));
}

void spawn(Runtime& runtime, std::string what, asio::awaitable<Result<void>> task)
{
    (void)spawn_cancellable(runtime, std::move(what), std::move(task));
}

TaskHandle spawn_cancellable(Runtime& runtime, std::string what, asio::awaitable<void> task)
{
    return TaskHandle(start_task(runtime.m_core, std::move(what), std::move(task)));
}

TaskHandle spawn_cancellable(Runtime& runtime, std::string what, asio::awaitable<Result<void>> task)
{
    return TaskHandle(start_task(runtime.m_core, std::move(what), std::move(task)));
}

}
