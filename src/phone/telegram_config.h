#pragma once

// The Telegram connection: one `connections` row of kind "telegram" whose config_json is a
// TelegramConfig; the bot token is the row's secret and lives only in the credential store.
// The token is part of every Bot API address, so it never appears in a reply, an error text or
// a log row. When several rows of the kind exist, the newest counts.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "core/time.h"
#include "data/connections.h"
#include "data/data_state.h"

namespace welkinor {

inline constexpr std::string_view telegram_connection_kind = "telegram";
inline constexpr std::string_view telegram_token_missing_text = "the Telegram token is missing from the keychain";

// The stored bot state. Written with exactly these keys in this order.
struct TelegramConfig {
    // The bot's username as Telegram reported it at setup, without the at sign.
    std::string bot_name;
    // The paired chat; none while no chat is paired.
    std::optional<std::int64_t> chat_id;
    // The next update id to ask Telegram for.
    std::int64_t offset { 0 };
    std::optional<std::string> pairing_code;
    // When the code stops being accepted, RFC 3339.
    std::optional<std::string> pairing_until;
    // The approval whose new text the paired chat is expected to send next.
    std::optional<std::int64_t> pending_edit;
    // Wrong pairing attempts since the code was made.
    std::uint32_t pairing_misses { 0 };
    // Shown as the bot's last error when no other error stands.
    std::optional<std::string> pairing_notice;
    // Another Bot API base address; none means the default endpoint.
    std::optional<std::string> api_base;

    bool operator==(TelegramConfig const&) const = default;
};

// Lenient: a missing key takes its default, unknown keys are ignored, null is accepted for the
// optional keys. A text that does not read as such an object (not JSON, a repeated key, a value
// of the wrong type) gives all defaults; it is not an error.
TelegramConfig read_telegram_config(std::string_view text);
// Compact JSON, keys in declaration order: botName, chatId, offset, pairingCode, pairingUntil,
// pendingEdit, pairingMisses, pairingNotice, apiBase.
std::string write_telegram_config(TelegramConfig const& config);

struct LoadedTelegram {
    TelegramConfig config;
    std::int64_t connection_id { 0 };
    std::string token;
    // The row's creation time: with the id, which connection this is.
    std::string created_at;

    ConnectionIdentity connection() const { return ConnectionIdentity { connection_id, created_at }; }
};

// The newest row of kind "telegram" with its token; none when no bot is set up.
Result<std::optional<LoadedTelegram>> load_telegram_config(DataState& data);
// Rewrites the row's config_json while it is still the connection that was loaded. A connection
// removed meanwhile (or replaced by one with the same id) is not an error: nothing changes.
Result<WriteBack> save_telegram_config(DataState& data, ConnectionIdentity const& connection, TelegramConfig const& config);

// Whether a pairing code is still accepted at `now`: false for none or a text that is not
// RFC 3339.
bool pairing_open(std::optional<std::string> const& pairing_until, time::Instant now);

}
