#pragma once

// How an approved approval leaves the computer: one sender per approval kind ("email" is the only
// kind), registered in the approvals state at start.

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/result.h"
#include "jobs/approval.h"

namespace welkinor {

class ApprovalSender {
public:
    virtual ~ApprovalSender() = default;

    // Sends the approval as read after it moved to `sending`. Success carries the message id the
    // sender used, when it has one; a failure is a text for the person. A sender never changes the
    // approval's row: the decision records every outcome.
    virtual boost::asio::awaitable<Result<std::optional<std::string>>> send(Approval approval) = 0;
};

}
