#include "core/turns.h"

#include <atomic>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/run_task.h"
#include "support/wait_until.h"

namespace welkinor {
namespace {

using testing::run_task;
using testing::wait_until;

class TurnsTest : public ::testing::Test {
protected:
    TurnsTest()
    {
        runtime.set_failure_hook([this](std::string_view what, std::string_view text) {
            std::lock_guard lock(mutex);
            failures.push_back(std::string(what) + ": " + std::string(text));
        });
    }

    std::vector<int> ran_in_order()
    {
        std::lock_guard lock(mutex);
        return order;
    }

    void note(int call)
    {
        std::lock_guard lock(mutex);
        order.push_back(call);
    }

    std::mutex mutex;
    std::vector<int> order;
    std::vector<std::string> failures;
    // More blocking threads than calls: only the turns can keep the calls apart.
    Runtime runtime { RuntimeOptions { .task_threads = 2, .blocking_threads = 4 } };
};

// The first call holds its turn until the test lets it go; every call handed over meanwhile
// waits, and they then run one at a time, in the order they were handed over.
TEST_F(TurnsTest, CallsRunOneAtATimeInTheOrderTheyWereHandedOver)
{
    Turns const turns(runtime);
    std::promise<void> release;
    auto released = release.get_future().share();
    std::atomic<int> inside { 0 };
    std::atomic<int> most_inside { 0 };
    auto const call = [&](int number) {
        return [&, number] {
            int const now = ++inside;
            int seen = most_inside.load();
            while (now > seen && !most_inside.compare_exchange_weak(seen, now)) { }
            if (number == 0)
                released.wait();
            note(number);
            --inside;
        };
    };
    for (int number = 0; number < 8; ++number)
        turns.hand_over(call(number));
    EXPECT_TRUE(ran_in_order().empty());
    release.set_value();
    ASSERT_TRUE(wait_until([&] { return ran_in_order().size() == 8; }));
    EXPECT_EQ(ran_in_order(), (std::vector<int> { 0, 1, 2, 3, 4, 5, 6, 7 }));
    EXPECT_EQ(most_inside.load(), 1);
}

// What a call throws goes to the failure hook, and the next call still gets its turn; a caller
// that waits for its call hears what it threw.
TEST_F(TurnsTest, ACallThatThrowsIsReportedAndTheNextStillRuns)
{
    Turns const turns(runtime);
    turns.hand_over([] { throw std::runtime_error("the listener would not close"); });
    turns.hand_over([&] { note(1); });
    ASSERT_TRUE(wait_until([&] { return ran_in_order().size() == 1; }));
    {
        std::lock_guard lock(mutex);
        EXPECT_EQ(failures, (std::vector<std::string> { "a call in its turn: the listener would not close" }));
    }
    EXPECT_THROW(turns.run_and_wait([] { throw std::runtime_error("refused"); }), std::runtime_error);
    turns.run_and_wait([&] { note(2); });
    EXPECT_EQ(ran_in_order(), (std::vector<int> { 1, 2 }));
}

asio::awaitable<int> in_turn(Turns const& turns, int value)
{
    auto running = run_in_turn(turns, [value] { return value * 2; });
    auto const doubled = co_await std::move(running);
    co_return doubled;
}

TEST_F(TurnsTest, ATaskAwaitsItsCallsResult)
{
    Turns const turns(runtime);
    EXPECT_EQ(run_task(runtime, in_turn(turns, 21)), 42);
}

}
}
