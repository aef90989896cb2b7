#pragma once

// The one way to call the Telegram Bot API: a POST of a JSON body to "<base>/bot<token>/<method>",
// with the answer mapped to its "result" or to the failure text the person sees. The token is
// part of the address; it never appears in a failure text.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/json.h"
#include "core/result.h"
#include "phone/telegram_config.h"
#include "phone/telegram_notifier.h"

namespace welkinor {

// Each caller passes its own limit.
inline constexpr std::chrono::seconds telegram_time_limit { 20 };
inline constexpr std::chrono::seconds telegram_answer_time_limit { 15 };
inline constexpr std::chrono::seconds telegram_poll_time_limit { 65 };
// The largest Bot API answer: a batch of 100 updates of at most 4096 characters each, with their
// senders and buttons, fits well inside it.
inline constexpr std::size_t telegram_answer_limit = 4 * 1024 * 1024;

inline constexpr std::string_view telegram_refused_token_text
    = "Telegram refused the bot token. Copy it again from @BotFather.";
inline constexpr std::string_view telegram_timed_out_text = "Telegram did not answer in time";
inline constexpr std::string_view telegram_not_paired_text = "not paired";

// The answer's "result" (null when it has none) whenever "ok" is true, whatever the status;
// otherwise the failure text. `config` gives the base address (its apiBase, else the bot's
// default); `bot` the runtime.
asio::awaitable<Result<json::Json>> telegram_api(TelegramNotifier const& bot, std::chrono::milliseconds limit,
    json::Json body, TelegramConfig config, std::string token, std::string method);

// sendMessage to the paired chat with link previews off, and the reply markup when given;
// "not paired" without a chat. The sent message as Telegram returns it.
asio::awaitable<Result<json::Json>> telegram_send_message(TelegramNotifier const& bot, TelegramConfig config,
    std::string token, std::string text, std::optional<json::Json> reply_markup = std::nullopt);

}
