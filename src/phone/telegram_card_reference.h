#pragma once

// Where an approval's cards stand in Telegram, as the approval's notified_json keeps them under
// "telegram": the first card's {"chat", "message"}, which the outcome edit later replaces, and
// under "resent" each card sent again after an edit, whose buttons count as well.
//
// A button names its approval by number alone, and numbers start again at 1 after the data is
// deleted: a press therefore decides something only on a card stored with that approval. An old
// card of the same chat carries the number of a newer approval without being its card.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "data/data_state.h"

namespace welkinor {

// One message in one chat: Telegram numbers messages per chat.
struct TelegramCard {
    std::int64_t chat { 0 };
    std::int64_t message { 0 };

    bool operator==(TelegramCard const&) const = default;
};

struct TelegramCards {
    TelegramCard first;
    std::vector<TelegramCard> resent;

    bool operator==(TelegramCards const&) const = default;

    // Whether this message is one of the approval's cards.
    bool holds(TelegramCard const& card) const;
};

// The cards of a notified_json; none when it is unreadable or its "telegram" entry lacks an
// integer chat or message. A re-sent card that does not read is left out.
std::optional<TelegramCards> read_telegram_cards(std::string_view notified_json);

// A card as send_approval_card describes it ({"chat", "message"}); none without a message id.
std::optional<TelegramCard> telegram_card_of(json::Json const& reference);

// Records a card sent again for `approval` (as it stood when its text was edited), only while the
// approval still holds the "telegram" entry it held then: a number taken meanwhile by another
// approval must not make this card count for that one. Answers whether the card was recorded.
Result<bool> record_resent_card(DataState& data, std::int64_t approval_id, std::string_view notified_json,
    TelegramCard const& card);

}
