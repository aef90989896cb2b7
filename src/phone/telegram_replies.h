#pragma once

// What the bot says in the paired chat, and how it answers a button press.

#include <cstdint>
#include <string>
#include <string_view>

namespace welkinor {

inline constexpr std::string_view telegram_paired_reply = "Paired. Welkinor will send approvals to this chat.";
inline constexpr std::string_view telegram_use_buttons_reply = "Use the buttons under a card to approve, edit or skip.";

inline constexpr std::string_view telegram_waiting_answer = "Waiting for the new text";
inline constexpr std::string_view telegram_sent_answer = "Sent";
inline constexpr std::string_view telegram_skipped_answer = "Skipped";
// A button on a card that is not its approval's own: an older card whose number an approval made
// since has taken, or a card the approval has no record of.
inline constexpr std::string_view telegram_out_of_date_answer = "This card is out of date.";

// After Edit: the chat's next message becomes the draft's text.
std::string telegram_edit_prompt(std::int64_t approval_id);
// The edit was refused; the approval keeps its old text.
std::string telegram_edit_failed(std::int64_t approval_id, std::string_view reason);

// Telegram shows a button's answer as a short notice: at most 190 characters, never split inside one.
std::string telegram_button_answer(std::string_view answer);

}
