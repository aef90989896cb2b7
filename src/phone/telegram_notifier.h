#pragma once

// The Telegram bot's state object, built once at start and shared by the notifier list, the
// long-poll task and the Telegram commands; it is also the Telegram channel of the notifier list:
// a card with Approve, Edit and Skip for each new approval in the paired chat, the card's outcome
// once it is decided, and digests as plain messages. Its operations read the stored configuration
// and token afresh each time.

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "approvals/approval_notifier.h"
#include "core/runtime.h"
#include "core/time.h"
#include "data/data_state.h"

namespace welkinor {

// Telegram's own Bot API endpoint: the default base unless the start is handed another.
inline constexpr std::string_view telegram_default_api_base = "https://api.telegram.org";

// Handed to the start before the state objects are built (test host only): the Bot API base to
// use instead of Telegram's own. Never stored and never settable from the page.
struct TelegramEndpoint {
    std::string api_base;
};

class TelegramNotifier final : public Notifier {
public:
    // `default_api_base` is used for every bot whose stored configuration names no base.
    TelegramNotifier(Runtime& runtime, std::shared_ptr<DataState> data,
        std::string default_api_base = std::string(telegram_default_api_base),
        std::shared_ptr<time::Clock const> clock = std::make_shared<time::SystemClock>());

    Runtime& runtime() const { return m_runtime; }
    DataState& data() const { return *m_data; }
    std::shared_ptr<DataState> const& data_handle() const { return m_data; }
    std::string const& default_api_base() const { return m_default_api_base; }
    time::Instant now() const { return m_clock->now(); }

    // The long-poll task's last failure; only that task sets and clears it.
    std::optional<std::string> last_error() const;
    void set_last_error(std::optional<std::string> text);

    std::string_view name() const override;
    // The card, to the paired chat; no reference while no bot is set up or no chat is paired.
    asio::awaitable<Result<std::optional<json::Json>>> notify_approval(Approval approval, std::string job_name) override;
    // The outcome line for a decided or expired approval, a not-sent reply under the card after a
    // failed send; nothing for an approval whose card was never sent.
    asio::awaitable<Result<void>> update_card(Approval approval) override;
    // The title, a blank line and the text; the short text is for channels without room.
    asio::awaitable<Result<TextDelivery>> send_text(std::string title, std::string text, std::string short_text) override;

private:
    Runtime& m_runtime;
    std::shared_ptr<DataState> m_data;
    std::string m_default_api_base;
    std::shared_ptr<time::Clock const> m_clock;
    mutable std::mutex m_last_error_mutex;
    std::optional<std::string> m_last_error;
};

}
