#include "mail/sent_copies_in_flight.h"

namespace welkinor {

std::shared_ptr<void> SentCopiesInFlight::begin()
{
    {
        std::scoped_lock lock(m_mutex);
        ++m_count;
    }
    // The token keeps the counter alive, so a filing that ends after everything else let go of
    // it still counts down into a living object.
    return std::shared_ptr<void>(nullptr, [self = shared_from_this()](void*) { self->end(); });
}

bool SentCopiesInFlight::wait_for_none(std::chrono::steady_clock::duration limit)
{
    std::unique_lock lock(m_mutex);
    return m_none_left.wait_for(lock, limit, [this] { return m_count == 0; });
}

void SentCopiesInFlight::end()
{
    std::scoped_lock lock(m_mutex);
    if (--m_count == 0)
        m_none_left.notify_all();
}

}
