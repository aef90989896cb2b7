#include "core/runtime.h"

#include <array>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "core/deadline.h"
#include "support/run_task.h"
#include "support/tcp_test_peers.h"
#include "support/wait_until.h"

namespace welkinor {
namespace {

using namespace std::chrono_literals;
using asio::ip::tcp;
using testing::run_task;
using testing::wait_until;

// Holds a blocking call until the test opens it (or `longest` passes), so no thread outlives the
// test for long.
class Gate {
public:
    void open()
    {
        std::lock_guard lock(m_mutex);
        m_open = true;
        m_opened.notify_all();
    }
    void wait(std::chrono::milliseconds longest)
    {
        std::unique_lock lock(m_mutex);
        m_opened.wait_for(lock, longest, [this] { return m_open; });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_opened;
    bool m_open = false;
};

struct Failure {
    std::string what;
    std::string text;
};

class RuntimeTest : public ::testing::Test {
protected:
    RuntimeTest()
    {
        runtime.set_failure_hook([this](std::string_view what, std::string_view text) {
            std::lock_guard lock(failures_mutex);
            failures.push_back({ std::string(what), std::string(text) });
        });
    }
    ~RuntimeTest() override { gate.open(); }

    std::vector<Failure> reported()
    {
        std::lock_guard lock(failures_mutex);
        return failures;
    }

    // Declared before the runtime: a call left on the blocking pool may still wait on it.
    Gate gate;
    std::mutex failures_mutex;
    std::vector<Failure> failures;
    Runtime runtime { RuntimeOptions { .task_threads = 2, .blocking_threads = 2 } };
};

asio::awaitable<int> answer(int value) { co_return value; }

asio::awaitable<void> throws_at_once()
{
    throw std::runtime_error("the disk caught fire");
    co_return;
}

asio::awaitable<Result<void>> fails_with(std::string text)
{
    co_return Error { std::move(text) };
}

asio::awaitable<Result<void>> succeeds() { co_return ok(); }

TEST_F(RuntimeTest, SpawnReportsAnExceptionAndTheRuntimeGoesOn)
{
    spawn(runtime, "exploding task", throws_at_once());
    ASSERT_TRUE(wait_until([&] { return reported().size() == 1; }));
    EXPECT_EQ(reported()[0].what, "exploding task");
    EXPECT_EQ(reported()[0].text, "the disk caught fire");
    EXPECT_EQ(run_task(runtime, answer(7)), 7);
}

TEST_F(RuntimeTest, SpawnReportsTheErrorOfAFailingTaskAndNothingForASuccess)
{
    spawn(runtime, "good task", succeeds());
    spawn(runtime, "bad task", fails_with("database is locked"));
    ASSERT_TRUE(wait_until([&] { return reported().size() == 1; }));
    EXPECT_EQ(reported()[0].what, "bad task");
    EXPECT_EQ(reported()[0].text, "database is locked");
    EXPECT_EQ(run_task(runtime, answer(1)), 1);
    EXPECT_EQ(reported().size(), 1u);
}

asio::awaitable<DeadlineOutcome<std::size_t>> read_silent_socket(std::uint16_t port, std::chrono::milliseconds limit)
{
    tcp::socket socket(co_await asio::this_coro::executor);
    co_await socket.async_connect({ asio::ip::make_address_v4("127.0.0.1"), port }, asio::use_awaitable);
    std::array<char, 16> buffer {};
    auto outcome = co_await with_deadline(limit, socket.async_read_some(asio::buffer(buffer), asio::use_awaitable));
    co_return outcome;
}

TEST_F(RuntimeTest, ReadOnASilentSocketIsAbandonedAtItsDeadlineAndTheRuntimeStaysUsable)
{
    testing::SilentListener listener;
    auto outcome = run_task(runtime, read_silent_socket(listener.port(), 100ms));
    ASSERT_TRUE(outcome.has_value());
    EXPECT_FALSE(outcome->has_value()) << "a read on a silent socket gave a value";
    EXPECT_EQ(run_task(runtime, answer(42)), 42);
    EXPECT_TRUE(reported().empty());
}

asio::awaitable<DeadlineOutcome<int>> answer_within(std::chrono::milliseconds limit)
{
    auto outcome = co_await with_deadline(limit, answer(5));
    co_return outcome;
}

asio::awaitable<DeadlineOutcome<void>> throw_within(std::chrono::milliseconds limit)
{
    auto outcome = co_await with_deadline(limit, throws_at_once());
    co_return outcome;
}

TEST_F(RuntimeTest, DeadlineGivesTheValueOfAnOperationThatFinishesInTime)
{
    auto outcome = run_task(runtime, answer_within(10s));
    ASSERT_TRUE(outcome.has_value());
    EXPECT_EQ(*outcome, std::optional<int>(5));
}

TEST_F(RuntimeTest, DeadlinePassesOnAnExceptionWithoutWaitingForTheTimer)
{
    // The deadline is far longer than run_task's wait: an exception held back until the timer
    // fires would make the task late.
    EXPECT_THROW(run_task(runtime, throw_within(60s), 5s), std::runtime_error);
}

// Waits for an hour and answers how it ended: an operation with its own word on being stopped.
asio::awaitable<std::string> says_how_it_ended(std::shared_ptr<std::atomic<bool>> waiting)
{
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::hours(1));
    waiting->store(true);
    auto [error] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    co_return error ? "stopped" : "an hour passed";
}

asio::awaitable<void> deadline_of_an_hour(std::shared_ptr<std::atomic<bool>> waiting,
    std::shared_ptr<std::optional<DeadlineOutcome<std::string>>> outcome)
{
    auto waited = with_deadline(std::chrono::hours(1), says_how_it_ended(waiting));
    outcome->emplace(co_await std::move(waited));
}

// A cancelled task still hears the operation's own outcome: a caller that must put things right
// (an approval that was being sent) is told what the operation ended with, not a bare abort.
TEST_F(RuntimeTest, DeadlineOfACancelledTaskGivesTheOperationsOwnOutcome)
{
    auto const waiting = std::make_shared<std::atomic<bool>>(false);
    auto const outcome = std::make_shared<std::optional<DeadlineOutcome<std::string>>>();
    auto const task = spawn_cancellable(runtime, "deadline", deadline_of_an_hour(waiting, outcome));
    ASSERT_TRUE(wait_until([&] { return waiting->load(); }, 5s));
    task.cancel();
    ASSERT_TRUE(wait_until([&] { return task.is_finished(); }, 5s));
    ASSERT_TRUE(outcome->has_value());
    EXPECT_EQ(**outcome, std::optional<std::string>("stopped"));
}

asio::awaitable<DeadlineOutcome<int>> blocking_call_within(Runtime& runtime, Gate& gate, std::chrono::milliseconds limit)
{
    auto outcome = co_await with_deadline(limit, run_blocking(runtime, [&gate] {
        gate.wait(5s);
        return 1;
    }));
    co_return outcome;
}

TEST_F(RuntimeTest, BlockingCallIsAbandonedAtItsDeadline)
{
    auto const start = std::chrono::steady_clock::now();
    auto outcome = run_task(runtime, blocking_call_within(runtime, gate, 200ms));
    auto const waited = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(outcome.has_value());
    EXPECT_FALSE(outcome->has_value());
    // The call itself sleeps 5 s: returning well before proves it was abandoned, not awaited.
    EXPECT_LT(waited, 4s);
    EXPECT_EQ(run_task(runtime, answer(3)), 3);
}

asio::awaitable<std::string> blocking_result(Runtime& runtime)
{
    auto text = co_await run_blocking(runtime, [] { return std::string("from the blocking pool"); });
    std::string failure;
    try {
        co_await run_blocking(runtime, [] { throw std::runtime_error("no such table: jobs"); });
    } catch (std::runtime_error const& error) {
        failure = error.what();
    }
    co_return text + " / " + failure;
}

TEST_F(RuntimeTest, BlockingCallHandsBackItsValueAndItsException)
{
    EXPECT_EQ(run_task(runtime, blocking_result(runtime)), "from the blocking pool / no such table: jobs");
}

// `waiting` is set in the same step of the task that starts the wait; cancellation, delivered on
// the task's strand, can only arrive after that step.
asio::awaitable<void> wait_an_hour(std::shared_ptr<std::atomic<bool>> waiting)
{
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::hours(1));
    waiting->store(true);
    co_await timer.async_wait(asio::use_awaitable);
}

asio::awaitable<void> block_on(Runtime& runtime, Gate& gate, std::shared_ptr<std::atomic<bool>> waiting)
{
    waiting->store(true);
    co_await run_blocking(runtime, [&gate] { gate.wait(30s); });
}

TEST_F(RuntimeTest, CancelEndsATaskAwaitingATimerOrABlockingCall)
{
    auto timer_waiting = std::make_shared<std::atomic<bool>>(false);
    auto blocking_waiting = std::make_shared<std::atomic<bool>>(false);
    auto timer_task = spawn_cancellable(runtime, "timer", wait_an_hour(timer_waiting));
    auto blocking_task = spawn_cancellable(runtime, "blocking", block_on(runtime, gate, blocking_waiting));
    ASSERT_TRUE(wait_until([&] { return timer_waiting->load() && blocking_waiting->load(); }));

    timer_task.cancel();
    blocking_task.cancel();
    EXPECT_TRUE(wait_until([&] { return timer_task.is_finished() && blocking_task.is_finished(); }, 5s));
    // Ending on request is not a failure.
    EXPECT_TRUE(reported().empty());
}

TEST_F(RuntimeTest, CancelBeforeTheTaskFirstRunsStillEndsIt)
{
    auto task = spawn_cancellable(runtime, "timer", wait_an_hour(std::make_shared<std::atomic<bool>>(false)));
    task.cancel();
    EXPECT_TRUE(wait_until([&] { return task.is_finished(); }, 5s));
}

TEST_F(RuntimeTest, PostToMainWithoutAPosterRunsEverythingInOrder)
{
    std::mutex mutex;
    std::vector<int> order;
    for (int i = 0; i < 200; ++i) {
        runtime.post_to_main([&, i] {
            std::lock_guard lock(mutex);
            order.push_back(i);
        });
    }
    ASSERT_TRUE(wait_until([&] {
        std::lock_guard lock(mutex);
        return order.size() == 200;
    }));
    for (int i = 0; i < 200; ++i)
        EXPECT_EQ(order[static_cast<std::size_t>(i)], i);
}

TEST_F(RuntimeTest, PostToMainGoesThroughTheInstalledPoster)
{
    std::vector<std::function<void()>> main_loop;
    runtime.set_main_loop_poster([&](std::function<void()> work) { main_loop.push_back(std::move(work)); });
    bool ran = false;
    runtime.post_to_main([&] { ran = true; });
    ASSERT_EQ(main_loop.size(), 1u);
    EXPECT_FALSE(ran);
    main_loop[0]();
    EXPECT_TRUE(ran);
}

TEST_F(RuntimeTest, PostToMainReportsAThrowingPieceOfWork)
{
    runtime.post_to_main([] { throw std::runtime_error("window gone"); });
    ASSERT_TRUE(wait_until([&] { return reported().size() == 1; }));
    EXPECT_EQ(reported()[0].text, "window gone");
}

TEST(RuntimeShutdown, DoesNotWaitForABusyBlockingCall)
{
    // The abandoned call's thread wakes after this test has returned, and the runtime's last
    // pieces are torn down on that thread: what it touches lives for the whole test program.
    static Gate gate;
    static std::atomic<bool> started { false };
    auto runtime = std::make_unique<Runtime>(RuntimeOptions { .task_threads = 2, .blocking_threads = 1 });
    spawn(*runtime, "busy", [](Runtime& rt) -> asio::awaitable<void> {
        co_await run_blocking(rt, [] {
            started.store(true);
            gate.wait(30s);
        });
    }(*runtime));
    ASSERT_TRUE(wait_until([&] { return started.load(); }));

    runtime->shutdown(50ms);
    runtime.reset();
    // Reaching this line with the gate still shut is the check: a joining shutdown would wait
    // for the call, which only ends when the gate opens (or after 30 s).
    gate.open();
}

}
}
