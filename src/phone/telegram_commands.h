#pragma once

// The Telegram commands of the phone card: connect a bot by its token, offer a pairing code,
// disconnect the bot.

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/json.h"
#include "core/result.h"
#include "phone/telegram_notifier.h"

namespace welkinor {

inline constexpr std::string_view telegram_no_bot_text = "Add a Telegram bot first.";
// How long a pairing code is accepted.
inline constexpr std::chrono::seconds pairing_code_lifetime { 900 };

// Checks the token with getMe at the default endpoint, then replaces every stored bot with this
// one, unpaired. Replies the bot's name. A failure stores nothing.
asio::awaitable<Result<json::OrderedJson>> telegram_setup(std::shared_ptr<TelegramNotifier> bot, std::string token);
// A new six-digit code, accepted for 15 minutes; a paired chat stays paired until another chat
// sends it.
Result<json::OrderedJson> telegram_pair(TelegramNotifier& bot);
Result<void> telegram_disconnect(TelegramNotifier& bot);

}
