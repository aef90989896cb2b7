#pragma once

// A phone notification channel. The approval queue asks every registered channel in order and
// never knows which are set up: each channel decides for itself whether it is in use.
// Implementations are shared, thread-safe objects.

#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "approvals/approval.h"
#include "core/json.h"
#include "core/result.h"

namespace welkinor {

enum class TextDelivery {
    Delivered,
    // The channel is not set up (for Telegram also: no chat paired); nothing was sent.
    ChannelNotInUse,
};

class Notifier {
public:
    virtual ~Notifier() = default;

    // The fixed channel name ("telegram", "ntfy"): key in `notified_json`, source of log rows.
    virtual std::string_view name() const = 0;

    // Announces a new pending approval. A reference to keep (any JSON value), none when the channel
    // is not in use, or a failure text, which the caller logs.
    virtual boost::asio::awaitable<Result<std::optional<json::Json>>> notify_approval(
        Approval approval, std::string job_name)
        = 0;

    // Brings the channel's card for the approval up to date with the approval as now stored.
    virtual boost::asio::awaitable<Result<void>> update_card(Approval approval) = 0;

    virtual boost::asio::awaitable<Result<TextDelivery>> send_text(
        std::string title, std::string text, std::string short_text)
        = 0;
};

}
