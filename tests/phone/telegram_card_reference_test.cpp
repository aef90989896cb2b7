// An approval's cards as its notified_json keeps them, and recording a card sent again.

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "approval_fixture.h"
#include "phone/telegram_card_reference.h"

namespace welkinor {

// Found by argument-dependent lookup, so beside the type's own namespace.
void PrintTo(TelegramCards const& cards, std::ostream* out);
// Prints the first card as chat/message, then the word "resent" and each card sent again, so a
// failed comparison reads like "5/42 resent 5/57" instead of raw bytes.
void PrintTo(TelegramCards const& cards, std::ostream* out)
{
    *out << cards.first.chat << "/" << cards.first.message << " resent";
    for (auto const& card : cards.resent)
        *out << " " << card.chat << "/" << card.message;
}

namespace {

TEST(TelegramCardReference, ReadsTheFirstCardAndTheCardsSentAgain)
{
    struct Case {
        std::string name;
        std::string notified_json;
        std::optional<TelegramCards> expected;
    };
    // A fault in the first card ("message" null, missing or fractional, a chat past int64,
    // "telegram" not an object or absent, a root that is not an object, or text that does not
    // parse) gives no cards at all. A bad entry under "resent" only drops that entry, and a
    // "resent" that is not a list gives none. Other keys such as "ntfy" are ignored.
    std::vector<Case> const cases {
        { "first card only", R"({"telegram":{"chat":-1005,"message":42},"ntfy":true})",
            TelegramCards { { -1005, 42 }, {} } },
        { "cards sent again, the unreadable ones left out",
            R"({"telegram":{"chat":5,"message":42,)"
            R"("resent":[{"chat":5,"message":57},{"chat":"5","message":58},7,{"chat":5}]}})",
            TelegramCards { { 5, 42 }, { { 5, 57 } } } },
        { "resent that is not a list", R"({"telegram":{"chat":5,"message":42,"resent":{"chat":5,"message":57}}})",
            TelegramCards { { 5, 42 }, {} } },
        { "message null (Telegram's answer had none)", R"({"telegram":{"chat":5,"message":null}})", std::nullopt },
        { "no message", R"({"telegram":{"chat":5}})", std::nullopt },
        { "fractional message", R"({"telegram":{"chat":5,"message":1.5}})", std::nullopt },
        { "chat past 64 signed bits", R"({"telegram":{"chat":9223372036854775808,"message":1}})", std::nullopt },
        { "telegram not an object", R"({"telegram":true})", std::nullopt },
        { "never announced on Telegram", R"({"ntfy":true})", std::nullopt },
        { "nothing announced", "{}", std::nullopt },
        { "not an object", "[]", std::nullopt },
        { "not JSON", R"({"telegram":)", std::nullopt },
    };
    // The case name labels a failure, since the cases share one loop.
    for (auto const& c : cases)
        EXPECT_EQ(read_telegram_cards(c.notified_json), c.expected) << c.name;
}

TEST(TelegramCardReference, HoldsOnlyItsOwnCardsInTheirOwnChat)
{
    // holds must match both chat and message: the first card and every resent card count.
    TelegramCards const cards { { 5, 42 }, { { 5, 57 } } };
    struct Case {
        TelegramCard pressed;
        bool expected;
    };
    std::vector<Case> const cases {
        { { 5, 42 }, true },
        { { 5, 57 }, true },
        { { 5, 43 }, false },
        // Telegram numbers messages per chat.
        { { 6, 42 }, false },
        { { 6, 57 }, false },
    };
    for (auto const& c : cases)
        EXPECT_EQ(cards.holds(c.pressed), c.expected) << c.pressed.chat << "/" << c.pressed.message;
}

class RecordingACardSentAgain : public testing::ApprovalsTest { };

TEST_F(RecordingACardSentAgain, RecordsItOnlyWhileTheApprovalHoldsTheCardItHeld)
{
    auto const id = insert();
    std::string const announced = R"({"ntfy":true,"telegram":{"chat":5,"message":42}})";
    // The row is written by SQL so that its notified_json is exactly the text later passed as what
    // the caller held.
    must(fmt::format("UPDATE approvals SET notified_json = '{}' WHERE id = {}", announced, id));

    // record_resent_card writes only when the stored notified_json equals the text given. It
    // answers true when it wrote, false when it did not, and an error only on failure.
    auto recorded = record_resent_card(*state->data, id, announced, { 5, 57 });
    ASSERT_FALSE(recorded.is_error()) << recorded.error().text;
    EXPECT_TRUE(recorded.value());
    auto const once = stored(id).notified_json;
    // The new card is added to a "resent" list inside "telegram". Key order and the "ntfy" key
    // stay as they were.
    EXPECT_EQ(once, R"({"ntfy":true,"telegram":{"chat":5,"message":42,"resent":[{"chat":5,"message":57}]}})");
    // The second call holds `once`, the text now stored, so it matches. The card goes after 5/57
    // and does not replace it.
    recorded = record_resent_card(*state->data, id, once, { 5, 60 });
    ASSERT_FALSE(recorded.is_error()) << recorded.error().text;
    EXPECT_TRUE(recorded.value());
    EXPECT_EQ(read_telegram_cards(stored(id).notified_json), (TelegramCards { { 5, 42 }, { { 5, 57 }, { 5, 60 } } }));

    // What the caller held no longer stands: another card (the number taken by a newer approval),
    // a card not yet recorded then, no card at all, no approval.
    auto const now = stored(id).notified_json;
    // Each value differs from `now`. `announced` fails too, because `now` already carries a resent
    // list.
    std::vector<std::string> const held {
        R"({"telegram":{"chat":5,"message":41}})",
        announced,
        "{}",
    };
    for (auto const& before : held) {
        recorded = record_resent_card(*state->data, id, before, { 5, 61 });
        ASSERT_FALSE(recorded.is_error()) << recorded.error().text;
        EXPECT_FALSE(recorded.value()) << before;
        // A false answer leaves the row exactly as it was.
        EXPECT_EQ(stored(id).notified_json, now) << before;
    }
    // An id with no row answers false, not an error.
    recorded = record_resent_card(*state->data, id + 100, now, { 5, 61 });
    ASSERT_FALSE(recorded.is_error()) << recorded.error().text;
    EXPECT_FALSE(recorded.value());
}

}
}
