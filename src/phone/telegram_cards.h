#pragma once

// The texts the Telegram channel sends: an approval's card with its three buttons, the outcome
// line that replaces a decided card, the not-sent reply and a digest. Telegram refuses a message
// over 4096 UTF-16 units, so every text here is cut to fit with its own marker instead.

#include <cstdint>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "approvals/approval.h"
#include "core/json.h"
#include "core/result.h"
#include "phone/telegram_config.h"
#include "phone/telegram_notifier.h"

namespace welkinor {

// Telegram's longest message, in UTF-16 units.
inline constexpr std::size_t telegram_message_limit = 4096;
// The body a card shows whole, in characters.
inline constexpr std::size_t card_body_limit = 3500;
inline constexpr std::string_view card_cut_marker = "\n… (full text in Welkinor)";
inline constexpr std::string_view digest_cut_marker = "\n…";

// Header with job and number, recipient, subject, last failure, a blank line, the body.
std::string card_text(Approval const& approval, std::string_view job_name);
// {"inline_keyboard": [[Approve, Edit, Skip]]} with the callback data "a:<id>", "e:<id>", "s:<id>".
json::Json card_buttons(std::int64_t approval_id);
// "<label> · #<id> <subject, else recipient>" for a sent, skipped, withdrawn or expired approval
// ("⌛ Withdrawn: <reason>" for one withdrawn); none for any other status.
std::optional<std::string> card_outcome_text(Approval const& approval);
// The reply under a card whose send failed.
std::string not_sent_text(Approval const& approval);
// The title, a blank line and the text; over 4000 characters its first 3990 and "\n…".
std::string digest_text(std::string_view title, std::string_view text);

// Sends the card to the paired chat; the reference {"chat": <chat id>, "message": <message id or
// null>} that the approval queue keeps under "telegram".
asio::awaitable<Result<json::Json>> send_approval_card(TelegramNotifier const& bot, TelegramConfig config,
    std::string token, Approval approval, std::string job_name);

}
