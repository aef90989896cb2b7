#pragma once

// What the bot's poller reads of one Bot API update, and of a button's callback data. Updates
// come from Telegram, so every field may be missing or of another type: a missing chat stays
// none, a text or data that is not a string counts as empty. Nothing here fails.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/json.h"

namespace welkinor {

// A message sent to the bot: a text, a photo, a sticker.
struct ChatMessage {
    std::optional<std::int64_t> chat;
    // Trimmed; empty for a message without text.
    std::string text;

    bool operator==(ChatMessage const&) const = default;
};

// A press of a button under one of the bot's messages.
struct ButtonPress {
    // Empty when Telegram sent none; answering it then simply fails.
    std::string query_id;
    // The chat of the message that carries the button, and that message's id in the chat: the
    // card the button is on.
    std::optional<std::int64_t> chat;
    std::optional<std::int64_t> message;
    std::string data;

    bool operator==(ButtonPress const&) const = default;
};

// An update that is neither moves only the offset.
using UpdateContent = std::variant<std::monostate, ChatMessage, ButtonPress>;

struct TelegramUpdate {
    std::optional<std::int64_t> update_id;
    UpdateContent content;

    bool operator==(TelegramUpdate const&) const = default;
};

// A message when the update has "message", else a button press when it has "callback_query".
TelegramUpdate read_update(json::Json const& update);

// The offset that asks Telegram for the updates after this one; `offset` itself when the update
// has no id (or an id past which nothing can be asked for).
std::int64_t offset_after(std::int64_t offset, TelegramUpdate const& update);

enum class ButtonAction {
    Approve,
    Edit,
    Skip,
    // Another prefix: no decision, but any edit in waiting is given up.
    Other,
};

struct ButtonData {
    ButtonAction action { ButtonAction::Other };
    std::int64_t approval_id { 0 };

    bool operator==(ButtonData const&) const = default;
};

// "a:42", "e:42", "s:42" (also "a:+42"); another prefix is Other. None when there is no colon or
// what follows the first colon is not a 64-bit signed integer: such a press is ignored.
std::optional<ButtonData> read_button_data(std::string_view data);

}
