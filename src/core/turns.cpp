#include "core/turns.h"

#include <exception>
#include <future>

#include <boost/asio/post.hpp>

namespace welkinor {

// The job on the blocking pool that runs the waiting calls. One the pool drops unrun (at its
// shutdown) drops them too: they may hold what holds the turns, and kept in the queue they would
// keep each other alive; a caller waiting for one hears that it will not run.
class Turns::Runner {
public:
    Runner(Runtime& runtime, std::shared_ptr<Queue> queue)
        : m_runtime(runtime)
        , m_queue(std::move(queue))
    {
    }
    Runner(Runner const&) = delete;
    Runner& operator=(Runner const&) = delete;

    ~Runner()
    {
        if (m_ran)
            return;
        std::deque<std::function<void()>> dropped;
        {
            std::scoped_lock const locked(m_queue->mutex);
            dropped.swap(m_queue->waiting);
            m_queue->running = false;
        }
    }

    void run_waiting()
    {
        m_ran = true;
        for (;;) {
            std::function<void()> next;
            {
                std::scoped_lock const locked(m_queue->mutex);
                if (m_queue->waiting.empty()) {
                    m_queue->running = false;
                    return;
                }
                next = std::move(m_queue->waiting.front());
                m_queue->waiting.pop_front();
            }
            try {
                next();
            } catch (...) {
                m_runtime.report_failure("a call in its turn", describe_exception(std::current_exception()));
            }
        }
    }

private:
    Runtime& m_runtime;
    std::shared_ptr<Queue> m_queue;
    bool m_ran { false };
};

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
    if (start) {
        auto runner = std::make_shared<Runner>(m_runtime, m_queue);
        asio::post(m_runtime.blocking_executor(), [runner] { runner->run_waiting(); });
    }
}

void Turns::run_and_wait(std::function<void()> call) const
{
    auto turn = std::make_shared<std::packaged_task<void()>>(std::move(call));
    auto ended = turn->get_future();
    hand_over([turn] { (*turn)(); });
    ended.get();
}

}
