/*
 * Reads and extends the Telegram card references kept in an approval's notified_json.
 * telegram_entry parses the text and picks its "telegram" object, and card_in turns an object with
 * integer chat and message into a TelegramCard. read_telegram_cards gathers the first card and the
 * readable resent ones. record_resent_card appends a card under "resent" and passes both the entry
 * as read and the new one to replace_channel_reference inside the database lock.
 */
#include "phone/telegram_card_reference.h"

#include <algorithm>
#include <string>

#include "approvals/approval_proposal.h"
#include "phone/telegram_config.h"

namespace welkinor {

namespace {

constexpr std::string_view resent_key = "resent";

// An integer member that fits 64 signed bits; none for anything else.
std::optional<std::int64_t> id_member(json::Json const& entry, std::string_view key)
{
    auto const found = entry.find(key);
    if (found == entry.end())
        return std::nullopt;
    auto id = json::to_i64(*found);
    // Any failure of the conversion gives none, so a malformed id reads the same as a missing one.
    return id.is_error() ? std::nullopt : std::optional<std::int64_t>(id.value());
}

std::optional<TelegramCard> card_in(json::Json const& entry)
{
    if (!entry.is_object())
        return std::nullopt;
    auto const chat = id_member(entry, "chat");
    auto const message = id_member(entry, "message");
    // Both ids are needed: {"chat": 5} alone is no card.
    if (!chat || !message)
        return std::nullopt;
    return TelegramCard { *chat, *message };
}

// The "telegram" entry of a notified_json; none when there is no object to read.
std::optional<json::Json> telegram_entry(std::string_view notified_json)
{
    auto parsed = json::parse(notified_json);
    if (parsed.is_error() || !parsed.value().is_object())
        return std::nullopt;
    auto const entry = parsed.value().find(telegram_connection_kind);
    if (entry == parsed.value().end() || !entry->is_object())
        return std::nullopt;
    return *entry;
}

}

bool TelegramCards::holds(TelegramCard const& card) const
{
    // Equality compares chat and message together, so the same message number in another chat does
    // not match.
    return card == first || std::find(resent.begin(), resent.end(), card) != resent.end();
}

std::optional<TelegramCards> read_telegram_cards(std::string_view notified_json)
{
    auto const entry = telegram_entry(notified_json);
    if (!entry)
        return std::nullopt;
    auto const first = card_in(*entry);
    if (!first)
        return std::nullopt;
    TelegramCards cards { *first, {} };
    auto const resent = entry->find(resent_key);
    if (resent != entry->end() && resent->is_array()) {
        for (auto const& element : *resent) {
            if (auto const card = card_in(element))
                cards.resent.push_back(*card);
        }
    }
    return cards;
}

std::optional<TelegramCard> telegram_card_of(json::Json const& reference)
{
    return card_in(reference);
}

Result<bool> record_resent_card(
    DataState& data, std::int64_t approval_id, std::string_view notified_json, TelegramCard const& card)
{
    auto const before = telegram_entry(notified_json);
    // No entry, or one without a readable first card, answers false without touching the database.
    if (!before || !card_in(*before))
        return false;
    // A copy, so *before still holds the entry exactly as read for the comparison in the write.
    auto after = *before;
    // A "resent" that is not a list holds no card that counts: it starts afresh.
    if (!after.contains(resent_key) || !after[std::string(resent_key)].is_array())
        after[std::string(resent_key)] = json::Json::array();
    after[std::string(resent_key)].push_back(json::Json { { "chat", card.chat }, { "message", card.message } });
    return data.db.with([&](Database& db) {
        return replace_channel_reference(db, approval_id, telegram_connection_kind, *before, after);
    });
}

}
