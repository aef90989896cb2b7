#pragma once

// How an approved approval leaves the computer: one sender per approval kind ("email" is the only
// kind), registered in the approvals state at start.

#include <functional>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "approvals/approval.h"
#include "core/result.h"

namespace welkinor {

// A send that went out.
struct SentMessage {
    // The message id the sender used, when it has one.
    std::optional<std::string> message_id;
    // Work that must wait until the send is recorded (filing a copy of the mail) and that can never
    // undo it. Called once, right after the record is written; it starts its own task and returns
    // at once. Empty when nothing follows.
    std::function<void()> after_recorded;
    // The message as sent, when a copy of it is still to be filed (in the mailbox's Sent folder):
    // recorded with the send, so that a stop before the copy is filed does not lose it. The
    // follow-up clears it once the copy is there.
    std::optional<std::string> owed_copy {};
};

class ApprovalSender {
public:
    virtual ~ApprovalSender() = default;

    // Sends the approval as read after it moved to `sending`, and answers as soon as it has gone
    // out, so the send is recorded before anything slower happens. A failure is a text for the
    // person. A sender never changes the approval's row: the decision records every outcome.
    virtual boost::asio::awaitable<Result<SentMessage>> send(Approval approval) = 0;
};

}
