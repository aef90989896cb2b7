#pragma once

// What the phone card shows: the Telegram bot's state and the ntfy channel's.

#include <optional>
#include <string>

#include "core/json.h"
#include "core/result.h"
#include "phone/ntfy_notifier.h"
#include "phone/telegram_notifier.h"

namespace welkinor {

struct TelegramStatus {
    // A Telegram connection exists.
    bool configured { false };
    std::optional<std::string> bot_name;
    bool paired { false };
    // Only while it is still accepted.
    std::optional<std::string> pairing_code;
    // The long-poll task's last failure, else the stored pairing notice; a failure to load the
    // bot takes its place.
    std::optional<std::string> last_error;

    bool operator==(TelegramStatus const&) const = default;
};

TelegramStatus telegram_status(TelegramNotifier const& bot);

// {"telegram": {configured, botName, paired, pairingCode, lastError}, "ntfy": {configured, server,
// topic}}. A channel that fails to load shows in its own half; the command itself never fails.
// The ntfy topic, like the bot token, is a secret and always null here.
Result<json::OrderedJson> phone_status(TelegramNotifier& bot, NtfyNotifier& ntfy);

}
