/*
 * Builds the bot's reply after an Edit press and its reply when an edit is refused, both naming
 * the approval by number, and trims a button answer to fit Telegram's notice.
 */
#include "phone/telegram_replies.h"

#include <fmt/format.h>

#include "core/text.h"

namespace welkinor {

namespace {
constexpr std::size_t button_answer_characters = 190;
}

std::string telegram_edit_prompt(std::int64_t approval_id)
{
    // For approval 42 this reads "Reply with the new text for #42."
    return fmt::format("Reply with the new text for #{}.", approval_id);
}

std::string telegram_edit_failed(std::int64_t approval_id, std::string_view reason)
{
    return fmt::format("Could not change #{}: {}", approval_id, reason);
}

std::string telegram_button_answer(std::string_view answer)
{
    return std::string(text::cut(answer, button_answer_characters));
}

}
