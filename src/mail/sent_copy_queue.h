#pragma once

// The Sent copies waiting for a filing session, one queue per mailbox.
//
// Servers limit how many sessions one user may hold at once (Dovecot ten from one address, hosted
// servers about fifteen), and a filing holds its session through the pause between its two looks:
// approving many replies at once must not open a session for each. So a mailbox's copies are filed
// by one session at a time; copies that arrive while it runs wait, and the next session files all
// that have gathered. Every caller still returns only once its own copies are dealt with.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/runtime.h"
#include "mail/mail_config.h"

namespace welkinor {

// The copy a send owes: what approval `approval_id` sent as `message_id`, in the bytes that went out.
struct OwedSentCopy {
    std::int64_t approval_id { 0 };
    std::string message_id;
    std::string message;
};

// Files copies that all went out from one mailbox, on one session, as loaded for the latest of them.
using SentCopyBatchFiling = std::function<asio::awaitable<void>(Mailbox, std::vector<OwedSentCopy>)>;

class SentCopyQueue {
public:
    // Queues `copies` behind those `mailbox` already has waiting, and returns once they have been
    // filed, found or given up with their warnings. When no filing of the mailbox runs, this call
    // runs one with `filing`, taking every copy gathered by then; otherwise it waits for its turn,
    // which ends at once when the filing before it took its copies. The queue must outlive the call.
    asio::awaitable<void> file_in_turn(Mailbox mailbox, std::vector<OwedSentCopy> copies, SentCopyBatchFiling filing);

private:
    // One mailbox's queue: its turn, and the copies waiting for it.
    struct Lane;
    // One call's copies, until a filing takes them.
    struct Waiting;
    // A mailbox is its connection's id with its creation time: a mailbox connected later under
    // the same id has a queue of its own.
    using MailboxKey = std::pair<std::int64_t, std::string>;

    void leave(MailboxKey const& key, std::shared_ptr<Lane> const& lane);

    std::mutex m_mutex;
    std::map<MailboxKey, std::shared_ptr<Lane>> m_lanes;
};

}
