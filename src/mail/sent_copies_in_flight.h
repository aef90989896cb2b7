#pragma once

// The Sent copies this process is filing right now, counted so that quit can give them a moment
// to finish: a copy cut off by the end of the process is filed only at the next start.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

namespace welkinor {

// How long quit waits for copies still being filed before it ends the process anyway.
inline constexpr std::chrono::seconds SENT_COPIES_QUIT_WAIT { 5 };

class SentCopiesInFlight : public std::enable_shared_from_this<SentCopiesInFlight> {
public:
    // Counts one filing until the last copy of the returned token is gone; held by the task that
    // files the copy, from the moment the send is recorded to the filing's end.
    std::shared_ptr<void> begin();

    // Waits until no filing is left or `limit` has passed: whether none is left.
    bool wait_for_none(std::chrono::steady_clock::duration limit);

private:
    void end();

    std::mutex m_mutex;
    std::condition_variable m_none_left;
    int m_count { 0 };
};

}
