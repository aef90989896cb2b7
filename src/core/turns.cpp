#include "core/turns.h"

#include <exception>
#include <future>

#include <boost/asio/post.hpp>

namespace welkinor {

Turns::Turns(Runtime& runtime)
    : m_runtime(runtime)
    , m_queue(std::make_shared<Queue>())
{
}

void Turns::hand_over(std::function<void()> call) const
{
    bool start = false;
    {
        std::scoped_lock const locked(m_queue->mutex);
        m_queue->waiting.push_back(std::move(call));
        start = !std::exchange(m_queue->running, true);
    }
    if (start)
        asio::post(m_runtime.blocking_executor(), [&runtime = m_runtime, queue = m_queue] { run_waiting(runtime, queue); });
}

void Turns::run_and_wait(std::function<void()> call) const
{
    auto turn = std::make_shared<std::packaged_task<void()>>(std::move(call));
    auto ended = turn->get_future();
    hand_over([turn] { (*turn)(); });
    ended.get();
}

void Turns::run_waiting(Runtime& runtime, std::shared_ptr<Queue> const& queue)
{
    for (;;) {
        std::function<void()> next;
        {
            std::scoped_lock const locked(queue->mutex);
            if (queue->waiting.empty()) {
                queue->running = false;
                return;
            }
            next = std::move(queue->waiting.front());
            queue->waiting.pop_front();
        }
        try {
            next();
        } catch (...) {
            runtime.report_failure("a call in its turn", describe_exception(std::current_exception()));
        }
    }
}

}
