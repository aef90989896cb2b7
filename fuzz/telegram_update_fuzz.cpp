// The bot's update reader on arbitrary bytes: a batch that parses as JSON is read element by
// element without crashing; the offset never goes back; button data reads to an id or to
// nothing, and only what follows the first colon, a sign and digits, makes an id.

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <variant>

#include "fuzz_check.h"
#include "core/json.h"
#include "core/text.h"
#include "phone/telegram_updates.h"

using namespace welkinor;

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    std::string_view const bytes(reinterpret_cast<char const*>(data), size);

    auto const button = read_button_data(bytes);
    if (button) {
        auto const colon = bytes.find(':');
        check(colon != std::string_view::npos);
        auto digits = bytes.substr(colon + 1);
        if (digits.starts_with('+') || digits.starts_with('-'))
            digits.remove_prefix(1);
        check(!digits.empty());
        for (char const c : digits)
            check(c >= '0' && c <= '9');
        check((button->approval_id < 0) == (bytes[colon + 1] == '-' && digits.find_first_not_of('0') != std::string_view::npos));
    }

    auto const batch = json::parse(bytes);
    if (batch.is_error())
        return 0;
    std::int64_t offset = 0;
    auto const read_one = [&](json::Json const& element) {
        auto const update = read_update(element);
        auto const next = offset_after(offset, update);
        check(next >= offset);
        offset = next;
        if (auto const* message = std::get_if<ChatMessage>(&update.content))
            check(text::trim(message->text) == message->text);
    };
    if (batch.value().is_array()) {
        for (auto const& element : batch.value())
            read_one(element);
    } else {
        read_one(batch.value());
    }
    return 0;
}
