/*
 * Stores the Telegram bot state as JSON in the newest connections row of kind "telegram".
 * read_telegram_config and write_telegram_config convert a TelegramConfig to and from that text.
 * load_telegram_config finds the newest row by id and fetches its token from the row's secret.
 * save_telegram_config writes the text back through write_connection_row keyed by the loaded
 * identity, and pairing_open checks a stored deadline against a clock value.
 */
#include "phone/telegram_config.h"

#include <array>

#include "core/json.h"
#include "data/connections.h"

namespace welkinor {

namespace {

// Keys whose value may not be null: null there is a value of the wrong type.
constexpr std::array<std::string_view, 3> required_keys { "botName", "offset", "pairingMisses" };

}

TelegramConfig read_telegram_config(std::string_view text)
{
    auto document = json::parse_record(text);
    if (document.is_error())
        return {};
    auto const& root = document.value().root();
    if (!root.is_object())
        return {};
    // Null on a required key rejects the whole record: {"offset": null} gives all defaults, while
    // a missing offset gives 0.
    for (auto const key : required_keys) {
        auto const found = root.find(key);
        if (found != root.end() && found->is_null())
            return {};
    }
    // Read into optionals so a missing key keeps its default, applied after the read succeeds.
    std::optional<std::string> bot_name;
    std::optional<std::int64_t> offset;
    std::optional<std::uint32_t> misses;
    TelegramConfig config;
    json::Record record = document.value().record();
    record.optional("botName", bot_name)
        .optional("chatId", config.chat_id)
        .optional("offset", offset)
        .optional("pairingCode", config.pairing_code)
        .optional("pairingUntil", config.pairing_until)
        .optional("pendingEdit", config.pending_edit)
        .optional("pairingMisses", misses)
        .optional("pairingNotice", config.pairing_notice)
        .optional("apiBase", config.api_base);
    // Any record error discards everything already read and returns a default config, never
    // partial values.
    if (record.read("struct TelegramConfig").is_error())
        return {};
    config.bot_name = bot_name.value_or("");
    config.offset = offset.value_or(0);
    config.pairing_misses = misses.value_or(0);
    return config;
}

std::string write_telegram_config(TelegramConfig const& config)
{
    json::OrderedJson out = json::OrderedJson::object();
    out["botName"] = config.bot_name;
    out["chatId"] = json::or_null(config.chat_id);
    out["offset"] = config.offset;
    out["pairingCode"] = json::or_null(config.pairing_code);
    out["pairingUntil"] = json::or_null(config.pairing_until);
    out["pendingEdit"] = json::or_null(config.pending_edit);
    out["pairingMisses"] = config.pairing_misses;
    out["pairingNotice"] = json::or_null(config.pairing_notice);
    out["apiBase"] = json::or_null(config.api_base);
    return json::dump(out);
}

Result<std::optional<LoadedTelegram>> load_telegram_config(DataState& data)
{
    auto const rows = TRY(load_connections(data));
    ConnectionRow const* newest = nullptr;
    for (auto const& row : rows) {
        // Newest means highest id, not latest created_at.
        if (row.kind == telegram_connection_kind && (!newest || row.id > newest->id))
            newest = &row;
    }
    if (!newest)
        return std::optional<LoadedTelegram>();
    auto token = TRY(connection_secret(data, newest->id));
    // A row whose secret is gone is an error, not "no bot", so callers tell the two apart.
    if (!token)
        return Error { std::string(telegram_token_missing_text) };
    return std::optional<LoadedTelegram>(
        LoadedTelegram { read_telegram_config(newest->config_json), newest->id, std::move(*token), newest->created_at });
}

Result<WriteBack> save_telegram_config(DataState& data, ConnectionIdentity const& connection, TelegramConfig const& config)
{
    auto const text = write_telegram_config(config);
    return write_connection_row(data, connection, [&](Database& database) {
        // ?1 binds the id and ?2 the new text.
        return database.execute("UPDATE connections SET config_json = ?2 WHERE id = ?1", connection.id, text);
    });
}

bool pairing_open(std::optional<std::string> const& pairing_until, time::Instant now)
{
    if (!pairing_until)
        return false;
    auto const until = time::parse_rfc3339(*pairing_until);
    // Strictly before: at exactly the deadline the code is closed, and an unparsable deadline is
    // closed too.
    return until && now < *until;
}

}
