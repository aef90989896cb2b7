/*
 * Builds the phone card's status reply. telegram_status combines the newest stored bot's config,
 * the notifier's last error and the pairing deadline into a TelegramStatus. phone_status turns
 * that and the loaded ntfy config into one ordered JSON object with one half per channel. A load
 * failure becomes a field of its own half, so the result is never an error.
 */
#include "phone/phone_status.h"

#include "phone/ntfy_connection.h"
#include "phone/telegram_config.h"

namespace welkinor {

TelegramStatus telegram_status(TelegramNotifier const& bot)
{
    auto const loaded = load_telegram_config(bot.data());
    auto const last_error = bot.last_error();
    // A failed load still reports configured, and the load's error text replaces the long-poll
    // task's error as last_error.
    if (loaded.is_error())
        return TelegramStatus { true, std::nullopt, false, std::nullopt, loaded.error().text };
    // No telegram row at all: not configured, but a standing poll error is still shown.
    if (!loaded.value())
        return TelegramStatus { false, std::nullopt, false, std::nullopt, last_error };
    auto const& config = loaded.value()->config;
    TelegramStatus status;
    status.configured = true;
    status.bot_name = config.bot_name;
    status.paired = config.chat_id.has_value();
    // A stored code is shown only while pairing_until lies after the bot's clock, so an expired or
    // unreadable deadline hides it.
    if (config.pairing_code && pairing_open(config.pairing_until, bot.now()))
        status.pairing_code = config.pairing_code;
    // A poll error wins over the stored pairing notice; the notice shows only when no poll error
    // stands.
    status.last_error = last_error ? last_error : config.pairing_notice;
    return status;
}

Result<json::OrderedJson> phone_status(TelegramNotifier& bot, NtfyNotifier& ntfy)
{
    auto const telegram = telegram_status(bot);
    json::OrderedJson bot_half = json::OrderedJson::object();
    bot_half["configured"] = telegram.configured;
    bot_half["botName"] = json::or_null(telegram.bot_name);
    bot_half["paired"] = telegram.paired;
    bot_half["pairingCode"] = json::or_null(telegram.pairing_code);
    bot_half["lastError"] = json::or_null(telegram.last_error);

    // A failure to load ntfy shows as not configured.
    auto const loaded = load_ntfy_config(ntfy.data());
    // A missing config and a failed load both come out as nullopt, so both read as not configured.
    auto const config = loaded.is_error() ? std::nullopt : loaded.value();
    json::OrderedJson ntfy_half = json::OrderedJson::object();
    ntfy_half["configured"] = config.has_value();
    ntfy_half["server"] = config ? json::OrderedJson(config->server) : json::OrderedJson(nullptr);
    // The topic is part of the publish address: anyone who knows it reads the pushes, so it
    // never leaves the credential store for the page.
    ntfy_half["topic"] = nullptr;

    json::OrderedJson reply = json::OrderedJson::object();
    reply["telegram"] = std::move(bot_half);
    reply["ntfy"] = std::move(ntfy_half);
    return reply;
}

}
