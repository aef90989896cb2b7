#pragma once

// Blocking calls that take turns on the blocking pool: each starts once every call handed over
// before it has ended, so they run one at a time in the order they were handed over, and one
// that waits for its turn holds no thread. Unlike a strand it keeps nothing of the runtime's
// pools, so what holds it may outlive the runtime (as state kept by a task dropped at shutdown
// does).

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <type_traits>
#include <utility>

#include "core/runtime.h"

namespace welkinor {

class Turns {
public:
    explicit Turns(Runtime& runtime);

    // Queues `call` behind every call handed over before it. Any thread. What `call` throws goes
    // to the runtime's failure hook, and the next call still gets its turn.
    void hand_over(std::function<void()> call) const;

    // Hands `call` over and blocks until it has ended, rethrowing what it threw. Never from a call
    // in its turn, nor on the blocking pool whose threads the turns take.
    void run_and_wait(std::function<void()> call) const;

private:
    struct Queue {
        std::mutex mutex;
        std::deque<std::function<void()>> waiting;
        // A job on the blocking pool runs the waiting calls until none is left.
        bool running { false };
    };
    class Runner;

    Runtime& m_runtime;
    std::shared_ptr<Queue> m_queue;
};

// Runs a blocking call in its turn and resumes on the awaiting task's strand. As with
// run_blocking, a cancelled awaiter does not wait: the call still runs in its turn, and its
// result is dropped.
template<typename Call>
asio::awaitable<std::invoke_result_t<Call&>> run_in_turn(Turns const& turns, Call call)
{
    auto hand_over = [turns](auto job) { turns.hand_over(std::move(job)); };
    return detail::run_abandonable(std::move(hand_over), std::move(call), {});
}

}
