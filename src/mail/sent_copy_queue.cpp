#include "mail/sent_copy_queue.h"

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace welkinor {

namespace {

// Room for one token: sending it takes the mailbox's turn (waiting, in order, while another holds
// it), receiving it gives the turn back.
using Turn = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

}

struct SentCopyQueue::Waiting {
    Mailbox mailbox;
    std::vector<OwedSentCopy> copies;
    // Taken into a filing by the turn before the one this caller waits for.
    bool taken { false };
};

struct SentCopyQueue::Lane {
    explicit Lane(asio::any_io_executor executor)
        : turn(std::move(executor), 1)
    {
    }

    Turn turn;
    // Under the queue's mutex, like the count of the calls that hold the lane.
    std::vector<std::shared_ptr<Waiting>> waiting;
    std::size_t users { 0 };
};

asio::awaitable<void> SentCopyQueue::file_in_turn(
    Mailbox mailbox, std::vector<OwedSentCopy> copies, SentCopyBatchFiling filing)
{
    auto executor = co_await asio::this_coro::executor;
    MailboxKey const key { mailbox.id, mailbox.created_at };
    auto const own = std::make_shared<Waiting>(Waiting { std::move(mailbox), std::move(copies), false });
    std::shared_ptr<Lane> lane;
    {
        std::scoped_lock lock(m_mutex);
        auto& present = m_lanes[key];
        if (!present)
            present = std::make_shared<Lane>(std::move(executor));
        lane = present;
        lane->waiting.push_back(own);
        ++lane->users;
    }
    // However this call ends (cancelled while it waits, say), it lets go of the lane. Copies it
    // leaves waiting stay owed, for the next filing or the next start.
    std::shared_ptr<void> const leaving(nullptr, [this, key, lane](void*) { leave(key, lane); });

    auto taking = lane->turn.async_send(boost::system::error_code {}, asio::use_awaitable);
    co_await std::move(taking);
    std::shared_ptr<void> const giving_back(nullptr, [lane](void*) { (void)lane->turn.try_receive([](boost::system::error_code) {}); });

    Mailbox latest;
    std::vector<OwedSentCopy> batch;
    {
        std::scoped_lock lock(m_mutex);
        // The turn before this one ended after filing what it took.
        if (own->taken)
            co_return;
        for (auto const& waiting : lane->waiting) {
            waiting->taken = true;
            for (auto& copy : waiting->copies)
                batch.push_back(std::move(copy));
            // The latest load holds the latest secret (a new password, a fresh access token).
            latest = waiting->mailbox;
        }
        lane->waiting.clear();
    }
    auto filing_batch = filing(std::move(latest), std::move(batch));
    co_await std::move(filing_batch);
}

void SentCopyQueue::leave(MailboxKey const& key, std::shared_ptr<Lane> const& lane)
{
    std::scoped_lock lock(m_mutex);
    if (--lane->users > 0)
        return;
    auto const present = m_lanes.find(key);
    if (present != m_lanes.end() && present->second == lane)
        m_lanes.erase(present);
}

}
