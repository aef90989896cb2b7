/*
 * Table-driven checks of the Telegram helpers. Update JSON goes through read_update, and
 * offset_after works out the next poll offset. read_button_data splits callback data, pairing_step
 * judges a chat's text against a pairing code, and the reply helpers build and cut texts. Each
 * table is looped over, with the case's name or input streamed so a failure says which row broke.
 */
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/json.h"
#include "phone/telegram_pairing.h"
#include "phone/telegram_replies.h"
#include "phone/telegram_updates.h"

namespace welkinor {
namespace {

// Records a non-fatal failure for text that does not parse, then hands back a default Json so the
// row still runs and fails on its comparison instead of stopping the loop.
json::Json parsed(std::string const& text)
{
    auto value = json::parse(text);
    EXPECT_FALSE(value.is_error()) << text;
    return value.is_error() ? json::Json() : value.release_value();
}

struct UpdateCase {
    std::string name;
    std::string update;
    TelegramUpdate expected;
};

TEST(TelegramUpdates, ReadsMessagesAndButtonPressesLeniently)
{
    // Fields of the wrong type only blank out that field: a non-string text becomes "", a
    // non-integer or too-large chat id becomes nullopt. 9223372036854775808 is one past the int64
    // maximum. Text is trimmed, so "  123456 \n" reads as "123456". When both message and
    // callback_query are present, the message is kept. An update with neither yields monostate. A
    // fractional update_id loses only the id.
    std::vector<UpdateCase> const cases {
        { "text message", R"({"update_id":7,"message":{"chat":{"id":-100123},"text":"  123456 \n"}})",
            { 7, ChatMessage { -100123, "123456" } } },
        { "photo without text", R"({"update_id":8,"message":{"chat":{"id":5},"photo":[{"file_id":"x"}]}})",
            { 8, ChatMessage { 5, "" } } },
        { "text that is not a string", R"({"update_id":9,"message":{"chat":{"id":5},"text":42}})",
            { 9, ChatMessage { 5, "" } } },
        { "chat id that is not an integer", R"({"update_id":1,"message":{"chat":{"id":"5"},"text":"hi"}})",
            { 1, ChatMessage { std::nullopt, "hi" } } },
        { "chat id too large", R"({"update_id":1,"message":{"chat":{"id":9223372036854775808},"text":"hi"}})",
            { 1, ChatMessage { std::nullopt, "hi" } } },
        { "message that is not an object", R"({"update_id":1,"message":"hi"})",
            { 1, ChatMessage { std::nullopt, "" } } },
        { "button press",
            R"({"update_id":10,"callback_query":{"id":"q1","data":"a:42",)"
            R"("message":{"message_id":77,"chat":{"id":5}}}})",
            { 10, ButtonPress { "q1", 5, 77, "a:42" } } },
        { "button press on a message without an integer id",
            R"({"update_id":10,"callback_query":{"id":"q1","data":"a:42",)"
            R"("message":{"message_id":"77","chat":{"id":5}}}})",
            { 10, ButtonPress { "q1", 5, std::nullopt, "a:42" } } },
        { "button press without message or text fields",
            R"({"update_id":11,"callback_query":{"id":17,"data":["a:1"]}})",
            { 11, ButtonPress { "", std::nullopt, std::nullopt, "" } } },
        { "message wins over a button press",
            R"({"update_id":12,"message":{"chat":{"id":5},"text":"x"},"callback_query":{"id":"q"}})",
            { 12, ChatMessage { 5, "x" } } },
        { "neither", R"({"update_id":13,"edited_message":{"chat":{"id":5},"text":"x"}})", { 13, std::monostate {} } },
        { "fractional id", R"({"update_id":1.5,"message":{"chat":{"id":5},"text":"x"}})",
            { std::nullopt, ChatMessage { 5, "x" } } },
        { "not an object", R"([1,2])", { std::nullopt, std::monostate {} } },
    };
    for (auto const& c : cases)
        EXPECT_EQ(read_update(parsed(c.update)), c.expected) << c.name;
}

TEST(TelegramUpdates, OffsetMovesPastEachIdAndNeverBack)
{
    // The rows expect the offset to become the larger of the current offset and id + 1. 0 and 41
    // give 42, but 50 and 41 stay 50. An id of max cannot take the + 1, so the offset stays put.
    // -5 gives -4, which is below 0, so 0 stays.
    auto const max = std::numeric_limits<std::int64_t>::max();
    struct Case {
        std::int64_t offset;
        std::optional<std::int64_t> update_id;
        std::int64_t expected;
    };
    std::vector<Case> const cases {
        { 0, 41, 42 },
        { 50, 41, 50 },
        { 42, 42, 43 },
        { 7, std::nullopt, 7 },
        { 7, max, 7 },
        { 0, -5, 0 },
    };
    for (auto const& c : cases)
        EXPECT_EQ(offset_after(c.offset, TelegramUpdate { c.update_id, {} }), c.expected)
            << c.offset << " " << c.update_id.value_or(-1);
}

TEST(TelegramUpdates, ButtonDataIsALetterAColonAndAnId)
{
    struct Case {
        std::string data;
        std::optional<ButtonData> expected;
    };
    // The expected form is one letter, a colon and a decimal id with an optional single plus or
    // minus sign. Any other prefix, including none or two letters, is still read, as Other.
    // Spaces, a second colon, trailing junk and ids past the int64 maximum give nullopt.
    std::vector<Case> const cases {
        { "a:42", ButtonData { ButtonAction::Approve, 42 } },
        { "e:42", ButtonData { ButtonAction::Edit, 42 } },
        { "s:42", ButtonData { ButtonAction::Skip, 42 } },
        { "a:+42", ButtonData { ButtonAction::Approve, 42 } },
        { "s:-3", ButtonData { ButtonAction::Skip, -3 } },
        { "x:42", ButtonData { ButtonAction::Other, 42 } },
        { "ab:42", ButtonData { ButtonAction::Other, 42 } },
        { ":42", ButtonData { ButtonAction::Other, 42 } },
        { "a:9223372036854775807", ButtonData { ButtonAction::Approve, std::numeric_limits<std::int64_t>::max() } },
        // Only the first colon splits.
        { "a:4:2", std::nullopt },
        { "a42", std::nullopt },
        { "", std::nullopt },
        { "a:", std::nullopt },
        { "a:+", std::nullopt },
        { "a:+-4", std::nullopt },
        { "a:++4", std::nullopt },
        { "a: 42", std::nullopt },
        { "a:42 ", std::nullopt },
        { "a:4x", std::nullopt },
        { "a:9223372036854775808", std::nullopt },
    };
    for (auto const& c : cases)
        EXPECT_EQ(read_button_data(c.data), c.expected) << c.data;
}

TEST(TelegramPairing, CodeMissesAndTheLimit)
{
    // The four fields are, in order: the code, whether it is still valid, the chat already paired,
    // and the misses so far. Expired has false; no_code has nullopt.
    PairingState const open { "123456", true, std::nullopt, 0 };
    PairingState const paired_with_new_code { "123456", true, 77, 3 };
    PairingState const expired { "123456", false, std::nullopt, 2 };
    PairingState const no_code { std::nullopt, false, 77, 0 };
    struct Case {
        std::string name;
        PairingState state;
        std::int64_t chat;
        std::string text;
        PairingOutcome expected;
    };
    // Only the exact code pairs, and surrounding words make a miss. The paired chat's own text is
    // never counted, while a stranger's is. The ninth miss (from 8) still counts, and the tenth
    // (from 9) closes. A count far past the limit reports Closed at 10 rather than adding one.
    // With no code or an expired one, nothing moves.
    std::vector<Case> const cases {
        { "right code", open, 5, "123456", { PairingStep::Paired, 0 } },
        { "right code from another chat while paired", paired_with_new_code, 5, "123456", { PairingStep::Paired, 3 } },
        { "wrong code from a stranger", open, 5, "123457", { PairingStep::Missed, 1 } },
        { "code with text around it", open, 5, "code 123456", { PairingStep::Missed, 1 } },
        { "ninth miss", PairingState { "123456", true, std::nullopt, 8 }, 5, "x", { PairingStep::Missed, 9 } },
        { "tenth miss closes", PairingState { "123456", true, std::nullopt, 9 }, 5, "x", { PairingStep::Closed, 10 } },
        { "a miss past the limit stays there", PairingState { "123456", true, std::nullopt, 4294967295u }, 5, "x",
            { PairingStep::Closed, 10 } },
        { "the paired chat's text is no guess", paired_with_new_code, 77, "hello", { PairingStep::Untouched, 3 } },
        { "a stranger's text while paired is a guess", paired_with_new_code, 5, "hello", { PairingStep::Missed, 4 } },
        { "expired code pairs nothing", expired, 5, "123456", { PairingStep::Untouched, 2 } },
        { "expired code counts nothing", expired, 5, "x", { PairingStep::Untouched, 2 } },
        { "no code", no_code, 5, "123456", { PairingStep::Untouched, 0 } },
    };
    for (auto const& c : cases)
        EXPECT_EQ(pairing_step(c.state, c.chat, c.text), c.expected) << c.name;
}

TEST(TelegramReplies, TextsAndTheCutAnswer)
{
    EXPECT_EQ(telegram_edit_prompt(42), "Reply with the new text for #42.");
    EXPECT_EQ(telegram_edit_failed(42, "The text cannot be empty."), "Could not change #42: The text cannot be empty.");

    EXPECT_EQ(telegram_button_answer("Sent"), "Sent");
    // The cut counts characters, not bytes. 189 x plus two two-byte é is 191 characters and keeps
    // 190, ending in one é. 200 emoji keep 190 whole emoji, so the size is 190 times one emoji's
    // byte length.
    std::string const long_answer = std::string(189, 'x') + "éé";
    EXPECT_EQ(telegram_button_answer(long_answer), std::string(189, 'x') + "é");
    std::string emoji;
    for (int i = 0; i < 200; ++i)
        emoji += "✅";
    auto const cut = telegram_button_answer(emoji);
    EXPECT_EQ(cut.size(), 190u * std::string("✅").size());
}

}
}
