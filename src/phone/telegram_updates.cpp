/*
 * Turns one decoded Bot API update into a chat message, a button press or nothing, and turns a
 * button's callback data into an action and an approval id. Every lookup goes through member,
 * which yields null at any missing or non-object step, so chained lookups such as chat_of leave a
 * field none instead of failing. offset_after then moves the poller's offset past each update it
 * has read.
 */
#include "phone/telegram_updates.h"

#include <algorithm>
#include <charconv>
#include <limits>

#include "core/text.h"

namespace welkinor {

namespace {

// The member of an object; null for a missing member or a value that is not an object.
json::Json const* member(json::Json const* value, std::string_view key)
{
    if (value == nullptr || !value->is_object())
        return nullptr;
    auto const found = value->find(key);
    return found == value->end() ? nullptr : &*found;
}

// An integer that fits 64 signed bits; a fraction, a text or a larger number is none.
std::optional<std::int64_t> signed_integer(json::Json const* value)
{
    if (value == nullptr)
        return std::nullopt;
    // Checked before is_number_integer, which also holds for unsigned values; an id above the
    // signed maximum becomes none instead of wrapping negative.
    if (value->is_number_unsigned()) {
        auto const number = value->get<std::uint64_t>();
        if (number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return std::nullopt;
        return static_cast<std::int64_t>(number);
    }
    if (value->is_number_integer())
        return value->get<std::int64_t>();
    return std::nullopt;
}

std::string text_or_empty(json::Json const* value)
{
    return value != nullptr && value->is_string() ? value->get<std::string>() : std::string();
}

std::optional<std::int64_t> chat_of(json::Json const* message)
{
    return signed_integer(member(member(message, "chat"), "id"));
}

}

TelegramUpdate read_update(json::Json const& update)
{
    TelegramUpdate read;
    read.update_id = signed_integer(member(&update, "update_id"));
    if (auto const* message = member(&update, "message")) {
        auto const text = text_or_empty(member(message, "text"));
        // The text is trimmed, so a pairing code sent with surrounding spaces still compares equal
        // to the stored code.
        read.content = ChatMessage { chat_of(message), std::string(text::trim(text)) };
    } else if (auto const* query = member(&update, "callback_query")) {
        auto const* card = member(query, "message");
        read.content = ButtonPress { text_or_empty(member(query, "id")), chat_of(card),
            signed_integer(member(card, "message_id")), text_or_empty(member(query, "data")) };
    }
    return read;
}

std::int64_t offset_after(std::int64_t offset, TelegramUpdate const& update)
{
    // The maximum id is skipped because id + 1 would overflow; otherwise id 100 with offset 90
    // gives 101, while id 50 with offset 90 keeps 90.
    if (!update.update_id || *update.update_id == std::numeric_limits<std::int64_t>::max())
        return offset;
    return std::max(offset, *update.update_id + 1);
}

std::optional<ButtonData> read_button_data(std::string_view data)
{
    auto const colon = data.find(':');
    if (colon == std::string_view::npos)
        return std::nullopt;
    auto const prefix = data.substr(0, colon);
    auto rest = data.substr(colon + 1);
    // from_chars takes a leading "-" but not a "+"; a sign alone or "+-" is no number.
    if (rest.starts_with('+')) {
        rest.remove_prefix(1);
        if (rest.starts_with('-'))
            return std::nullopt;
    }
    std::int64_t id = 0;
    auto const [end, error] = std::from_chars(rest.data(), rest.data() + rest.size(), id);
    // The parse must use up all of rest, so "a:42x" gives none, and "a:" or "a:+" leave nothing to
    // parse.
    if (error != std::errc() || end != rest.data() + rest.size() || rest.empty())
        return std::nullopt;

    // A well-formed id under an unknown prefix, such as "x:7", still yields Other with id 7.
    auto action = ButtonAction::Other;
    if (prefix == "a")
        action = ButtonAction::Approve;
    else if (prefix == "e")
        action = ButtonAction::Edit;
    else if (prefix == "s")
        action = ButtonAction::Skip;
    return ButtonData { action, id };
}

}
