// The bot's long-poll task against the fake Bot API: pairing, buttons and the cards they count on
// (also across deleting everything), the edit flow, the offset across a restart, failures as the
// last error, and a connection replaced during a poll.

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <date/date.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "approval_fakes.h"
#include "approval_fixture.h"
#include "approvals/approval_proposal.h"
#include "app/data_commands.h"
#include "data/connections.h"
#include "jobs/registry.h"
#include "phone/ntfy_connection.h"
#include "phone/phone_status.h"
#include "phone/telegram_card_reference.h"
#include "phone/telegram_commands.h"
#include "phone/telegram_config.h"
#include "phone/telegram_notifier.h"
#include "phone/telegram_pairing.h"
#include "phone/telegram_poller.h"
#include "platform/secret_store_memory.h"
#include "support/fake_telegram_server.h"
#include "support/http_test_server.h"
#include "support/data_state_fixture.h"
#include "support/run_task.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"

namespace welkinor {
namespace {

using namespace std::chrono_literals;
using testing::wait_until;

std::string const token = "123456789:AAFsecretPollerToken_x";
std::string const secret_part = "AAFsecretPollerToken";
std::int64_t const paired_chat = 555000111;
std::int64_t const stranger = 999000222;

// 2026-03-01T12:00:00Z: codes made now stay open for the whole test.
time::Instant const noon = date::sys_days(date::year(2026) / 3 / 1) + 12h;

TelegramPollerOptions quick()
{
    TelegramPollerOptions options;
    options.idle_wait = 20ms;
    options.error_wait = 50ms;
    options.long_poll = 1s;
    options.long_poll_limit = 5s;
    return options;
}

class TelegramPollerTest : public testing::ApprovalsTest {
protected:
    TelegramPollerTest() { set_up_bot(); }
    explicit TelegramPollerTest(std::shared_ptr<DataState> data)
        : ApprovalsTest(std::move(data))
    {
        set_up_bot();
    }

    ~TelegramPollerTest() override { stop(); }

    void start(TelegramPollerOptions options = quick())
    {
        poller = start_telegram_poller(runtime, bot, state, options);
    }

    void stop()
    {
        poller.cancel();
        EXPECT_TRUE(wait_until([&] { return poller.is_finished(); }));
    }

    void set_up_bot()
    {
        register_notifier(*state, bot);
        register_sender(*state, "email", sender);
        auto const done = testing::run_task(runtime, telegram_setup(bot, token));
        EXPECT_TRUE(done && !done->is_error());
    }

    DataState& data() { return *state->data; }

    LoadedTelegram loaded()
    {
        auto loading = load_telegram_config(data());
        EXPECT_FALSE(loading.is_error());
        return loading.is_error() || !loading.value() ? LoadedTelegram {} : std::move(*loading.value());
    }

    TelegramConfig config() { return loaded().config; }

    template<typename Change>
    void change_config(Change change)
    {
        auto bot_row = loaded();
        change(bot_row.config);
        ASSERT_FALSE(save_telegram_config(data(), bot_row.connection(), bot_row.config).is_error());
    }

    void pair() { change_config([](TelegramConfig& c) { c.chat_id = paired_chat; }); }

    std::string new_code()
    {
        auto const code = telegram_pair(*bot);
        EXPECT_FALSE(code.is_error());
        return code.is_error() ? std::string() : code.value().get<std::string>();
    }

    // A pending approval, announced: its card went to the paired chat.
    std::int64_t propose(std::string subject)
    {
        auto outcome = testing::run_task(runtime,
            propose_approval(state, ProposalOrigin { "inbox-triage", triage_run, false },
                Proposal { "email", "Old text", "ann@example.com", std::move(subject), std::nullopt, nullptr,
                    ProposalAsk::ByTrust }));
        EXPECT_TRUE(outcome && !outcome->is_error());
        return outcome->value().id;
    }

    // The message id of the approval's first card, as stored with it.
    std::int64_t card_of(std::int64_t id)
    {
        auto const cards = read_telegram_cards(stored(id).notified_json);
        EXPECT_TRUE(cards) << "#" << id << " has no card";
        return cards ? cards->first.message : 0;
    }

    // A press of a button under a message of the paired chat.
    std::int64_t press(std::int64_t card, std::string data, std::string query_id)
    {
        return server.queue_button(paired_chat, card, std::move(data), std::move(query_id));
    }

    // The texts the bot sent to a chat, in order.
    std::vector<std::string> texts_to(std::int64_t chat) const
    {
        std::vector<std::string> texts;
        for (auto const& call : server.calls("sendMessage")) {
            if (call.body.value("chat_id", std::int64_t { 0 }) == chat)
                texts.push_back(call.body.value("text", std::string()));
        }
        return texts;
    }

    std::vector<std::string> answers() const
    {
        std::vector<std::string> texts;
        for (auto const& call : server.calls("answerCallbackQuery"))
            texts.push_back(call.body.value("text", std::string()));
        return texts;
    }

    // Every update queued so far has been handled and its offset saved.
    bool caught_up(std::int64_t last_update) { return config().offset == last_update + 1; }

    // The poll after the one that returned `last_update`: everything it returned is done.
    bool polled_past(std::int64_t last_update) const
    {
        for (auto const& call : server.calls("getUpdates")) {
            if (call.body.value("offset", std::int64_t { 0 }) == last_update + 1)
                return true;
        }
        return false;
    }

    testing::FakeTelegramServer server { token };
    std::shared_ptr<time::FixedClock> clock = std::make_shared<time::FixedClock>(noon);
    std::shared_ptr<TelegramNotifier> bot
        = std::make_shared<TelegramNotifier>(runtime, state->data, server.base_url(), clock);
    std::shared_ptr<testing::RecordingSender> sender = std::make_shared<testing::RecordingSender>();
    TaskHandle poller;
};

TEST_F(TelegramPollerTest, TenWrongTextsFromStrangersCloseTheCodeAndTheRightCodePairs)
{
    auto const first = new_code();
    start();
    std::int64_t last = 0;
    for (int i = 0; i < 10; ++i)
        last = server.queue_message(stranger + i, fmt::format("{:06}", (std::stoi(first) + 1 + i) % 1000000));
    ASSERT_TRUE(wait_until([&] { return caught_up(last); }));

    auto const closed = config();
    EXPECT_EQ(closed.pairing_code, std::nullopt);
    EXPECT_EQ(closed.pairing_until, std::nullopt);
    EXPECT_EQ(closed.pairing_misses, 10u);
    EXPECT_EQ(closed.chat_id, std::nullopt);
    auto const status = telegram_status(*bot);
    EXPECT_EQ(status.pairing_code, std::nullopt);
    EXPECT_EQ(status.last_error, std::string(pairing_closed_notice));
    // Strangers get no answer at all.
    EXPECT_TRUE(server.calls("sendMessage").empty());

    // A new code clears the notice; the old one is now a miss like any wrong text, and the new
    // one, with spaces around it, pairs.
    auto const second = new_code();
    EXPECT_EQ(telegram_status(*bot).last_error, std::nullopt);
    server.queue_message(stranger, first == second ? "wrong" : first);
    auto const right = server.queue_message(paired_chat, "  " + second + " \n");
    ASSERT_TRUE(wait_until([&] { return caught_up(right); }));
    auto const paired = config();
    EXPECT_EQ(paired.chat_id, paired_chat);
    EXPECT_EQ(paired.pairing_code, std::nullopt);
    EXPECT_EQ(paired.pairing_until, std::nullopt);
    EXPECT_EQ(paired.pairing_misses, 1u);
    EXPECT_EQ(texts_to(paired_chat), std::vector<std::string> { "Paired. Welkinor will send approvals to this chat." });
    EXPECT_TRUE(texts_to(stranger).empty());
}

TEST_F(TelegramPollerTest, OnlyThePairedChatIsHeardAndItsButtonsDecide)
{
    pair();
    auto const approve = propose("Re: Lunch");
    auto const skip = propose("Re: Dinner");
    auto const untouched = propose("Re: Breakfast");
    start();

    // Another chat's text and presses: no reply, no decision, no answer.
    auto const cards = texts_to(paired_chat).size();
    server.queue_message(stranger, "hello");
    server.queue_button(stranger, card_of(approve), fmt::format("a:{}", approve), "q-stranger-a");
    auto const stranger_skip = server.queue_button(stranger, card_of(skip), fmt::format("s:{}", skip), "q-stranger-s");
    ASSERT_TRUE(wait_until([&] { return caught_up(stranger_skip); }));
    EXPECT_TRUE(server.calls("answerCallbackQuery").empty());
    EXPECT_EQ(texts_to(paired_chat).size(), cards);
    EXPECT_EQ(stored(approve).status, "pending");
    EXPECT_EQ(stored(skip).status, "pending");

    struct Press {
        // The approval whose card is pressed.
        std::int64_t card;
        std::string data;
        // None: the press gets no answer.
        std::optional<std::string> answer;
    };
    std::vector<Press> const presses {
        { approve, fmt::format("a:{}", approve), "Sent" },
        { skip, fmt::format("s:+{}", skip), "Skipped" },
        { approve, fmt::format("a:{}", approve), "This was already sent." },
        { untouched, fmt::format("x:{}", untouched), std::nullopt },
        { untouched, "a:twelve", std::nullopt },
        { untouched, fmt::format("a{}", untouched), std::nullopt },
    };
    std::int64_t last = 0;
    std::vector<std::string> expected_answers;
    for (std::size_t i = 0; i < presses.size(); ++i) {
        last = press(card_of(presses[i].card), presses[i].data, fmt::format("q{}", i));
        if (presses[i].answer)
            expected_answers.push_back(*presses[i].answer);
    }
    ASSERT_TRUE(wait_until([&] { return caught_up(last); }));
    EXPECT_EQ(answers(), expected_answers);
    EXPECT_EQ(server.calls("answerCallbackQuery")[0].body,
        (json::Json { { "callback_query_id", "q0" }, { "text", "Sent" } }));
    EXPECT_EQ(stored(approve).status, "sent");
    EXPECT_EQ(stored(approve).decided_via, "phone");
    EXPECT_EQ(stored(skip).status, "rejected");
    EXPECT_EQ(stored(untouched).status, "pending");
    EXPECT_EQ(sender->sent().size(), 1u);

    // Each decided card is updated once, with its outcome.
    std::vector<std::string> outcomes;
    for (auto const& call : server.calls("editMessageText"))
        outcomes.push_back(call.body.value("text", std::string()));
    EXPECT_EQ(outcomes, (std::vector<std::string> { fmt::format("✅ Sent · #{} Re: Lunch", approve),
                            fmt::format("⏭ Skipped · #{} Re: Dinner", skip) }));
}

TEST_F(TelegramPollerTest, EditTakesTheNextTextAndAnythingElseGivesItUp)
{
    pair();
    auto const id = propose("Re: Lunch");
    auto const other = propose("Re: Dinner");
    auto const cards_before = server.calls("sendMessage").size();
    start();

    // Edit, then the new text: the body changes and the card comes again with it.
    auto const first_card = card_of(id);
    press(first_card, fmt::format("e:{}", id), "q-edit");
    ASSERT_TRUE(wait_until([&] { return config().pending_edit == id; }));
    auto const text = server.queue_message(paired_chat, "  New text  ");
    ASSERT_TRUE(wait_until([&] { return caught_up(text); }));
    EXPECT_EQ(stored(id).body, "New text");
    EXPECT_EQ(config().pending_edit, std::nullopt);
    EXPECT_EQ(answers(), std::vector<std::string> { "Waiting for the new text" });
    auto sent = server.calls("sendMessage");
    ASSERT_EQ(sent.size(), cards_before + 2);
    EXPECT_EQ(sent[cards_before].body["text"], fmt::format("Reply with the new text for #{}.", id));
    auto const& card = sent[cards_before + 1].body;
    EXPECT_NE(card["text"].get<std::string>().find("\n\nNew text"), std::string::npos) << card["text"];
    EXPECT_EQ(card["reply_markup"]["inline_keyboard"][0][0]["callback_data"], fmt::format("a:{}", id));
    // The card sent again is recorded beside the first, which keeps its place.
    auto const again = sent[cards_before + 1].message_id;
    ASSERT_TRUE(again);
    EXPECT_EQ(read_telegram_cards(stored(id).notified_json),
        (TelegramCards { { paired_chat, first_card }, { { paired_chat, *again } } }));

    // Edit (on the card sent again), then a photo: nothing to take, the chat is told why.
    press(*again, fmt::format("e:{}", id), "q-edit-2");
    server.queue_update(json::Json { { "message",
        { { "chat", { { "id", paired_chat } } }, { "photo", json::Json::array({ { { "file_id", "p" } } }) } } } });
    // Edit, then another button: the edit is given up and the next text gets the hint.
    press(first_card, fmt::format("e:{}", id), "q-edit-3");
    press(card_of(other), fmt::format("s:{}", other), "q-skip");
    auto const last = server.queue_message(paired_chat, "Please use this instead");
    ASSERT_TRUE(wait_until([&] { return caught_up(last); }));

    auto const replies = texts_to(paired_chat);
    std::vector<std::string> const tail(replies.end() - 4, replies.end());
    EXPECT_EQ(tail, (std::vector<std::string> { fmt::format("Reply with the new text for #{}.", id),
                        fmt::format("Could not change #{}: The text cannot be empty.", id),
                        fmt::format("Reply with the new text for #{}.", id),
                        "Use the buttons under a card to approve, edit or skip." }));
    EXPECT_EQ(stored(id).body, "New text");
    EXPECT_EQ(stored(other).status, "rejected");
    EXPECT_EQ(config().pending_edit, std::nullopt);

    // The card sent again decides too; the outcome replaces the first card.
    auto const approved = press(*again, fmt::format("a:{}", id), "q-approve");
    ASSERT_TRUE(wait_until([&] { return caught_up(approved); }));
    EXPECT_EQ(answers().back(), "Sent");
    EXPECT_EQ(stored(id).status, "sent");
    json::Json const outcome { { "chat_id", paired_chat }, { "message_id", first_card },
        { "text", fmt::format("✅ Sent · #{} Re: Lunch", id) } };
    EXPECT_TRUE(wait_until([&] {
        auto const edits = server.calls("editMessageText");
        return std::any_of(edits.begin(), edits.end(), [&](auto const& call) { return call.body == outcome; });
    }));
}

TEST_F(TelegramPollerTest, AButtonCountsOnlyOnItsApprovalsOwnCard)
{
    pair();
    auto const lunch = propose("Re: Lunch");
    auto const dinner = propose("Re: Dinner");
    auto const unannounced = insert();
    auto const unreadable = insert();
    must(fmt::format("UPDATE approvals SET notified_json = '{{\"telegram\":' WHERE id = {}", unreadable));
    // Its card has the message id of lunch's card, but in another chat.
    auto const elsewhere = insert();
    must(fmt::format(
        R"(UPDATE approvals SET notified_json = '{{"telegram":{{"chat":{},"message":{}}}}}' WHERE id = {})", stranger,
        card_of(lunch), elsewhere));
    auto const cards = server.calls("sendMessage").size();
    start();

    // An edit in waiting is given up by a press that does not count, as by any other button.
    press(card_of(lunch), fmt::format("e:{}", lunch), "q-edit");
    ASSERT_TRUE(wait_until([&] { return config().pending_edit == lunch; }));

    struct Stale {
        std::string name;
        // The message the button is under; none when the press does not say.
        std::optional<std::int64_t> card;
        std::string data;
    };
    std::vector<Stale> const stale {
        { "Approve of one approval under another's card", card_of(dinner), fmt::format("a:{}", lunch) },
        { "Edit of one approval under another's card", card_of(dinner), fmt::format("e:{}", lunch) },
        { "Skip under a message the bot never sent", 9999, fmt::format("s:{}", lunch) },
        { "a press that names no message", std::nullopt, fmt::format("a:{}", lunch) },
        { "a number no approval has", card_of(lunch), "a:9999" },
        { "an approval never announced on Telegram", card_of(lunch), fmt::format("a:{}", unannounced) },
        { "an approval whose card reference does not read", card_of(lunch), fmt::format("a:{}", unreadable) },
        { "an approval whose card stands in another chat", card_of(lunch), fmt::format("a:{}", elsewhere) },
    };
    std::int64_t last = 0;
    for (std::size_t i = 0; i < stale.size(); ++i) {
        json::Json message { { "chat", { { "id", paired_chat } } } };
        if (stale[i].card)
            message["message_id"] = *stale[i].card;
        last = server.queue_update(json::Json { { "callback_query",
            { { "id", fmt::format("q{}", i) }, { "message", message }, { "data", stale[i].data } } } });
    }
    ASSERT_TRUE(wait_until([&] { return caught_up(last); }));
    auto const given = answers();
    ASSERT_EQ(given.size(), stale.size() + 1);
    EXPECT_EQ(given[0], "Waiting for the new text");
    for (std::size_t i = 0; i < stale.size(); ++i)
        EXPECT_EQ(given[i + 1], "This card is out of date.") << stale[i].name;
    EXPECT_EQ(config().pending_edit, std::nullopt);
    EXPECT_TRUE(sender->sent().empty());
    for (auto const id : { lunch, dinner, unannounced, unreadable, elsewhere })
        EXPECT_EQ(stored(id).status, "pending") << "#" << id;
    // Only the one counting Edit asked for a text.
    EXPECT_EQ(texts_to(paired_chat).size(), cards + 1);

    // The approval's own card still decides.
    auto const own = press(card_of(lunch), fmt::format("a:{}", lunch), "q-own");
    ASSERT_TRUE(wait_until([&] { return caught_up(own); }));
    EXPECT_EQ(answers().back(), "Sent");
    EXPECT_EQ(stored(lunch).status, "sent");
}

TEST_F(TelegramPollerTest, ARestartGoesOnFromTheStoredOffset)
{
    pair();
    start();
    ASSERT_TRUE(wait_until([&] { return !server.calls("getUpdates").empty(); }));
    EXPECT_EQ(server.calls("getUpdates")[0].body,
        (json::Json { { "offset", 0 }, { "timeout", 1 }, { "allowed_updates", { "message", "callback_query" } } }));
    // The poll after the first message never comes back, so the fake is never told that message
    // was handled: only the stored offset keeps the next run from handling it again.
    testing::ScriptedReply silent;
    silent.delivery = testing::ReplyDelivery::Silent;
    server.script("getUpdates", silent);
    auto const first = server.queue_message(paired_chat, "one");
    ASSERT_TRUE(wait_until([&] { return caught_up(first) && server.calls("getUpdates").size() >= 2; }));
    stop();
    ASSERT_EQ(texts_to(paired_chat).size(), 1u);

    start();
    ASSERT_TRUE(wait_until([&] { return server.calls("getUpdates").size() >= 3; }));
    EXPECT_EQ(server.calls("getUpdates")[2].body["offset"], first + 1);
    auto const second = server.queue_message(paired_chat, "two");
    ASSERT_TRUE(wait_until([&] { return polled_past(second); }));
    EXPECT_EQ(texts_to(paired_chat).size(), 2u);
}

TEST_F(TelegramPollerTest, AFailedPollIsTheLastErrorUntilTheNextGoodOne)
{
    pair();
    struct Case {
        unsigned status;
        std::string description;
        std::string expected;
    };
    std::vector<Case> const cases {
        { 409, "Conflict: terminated by other getUpdates request; make sure that only one bot instance is running",
            "Another program is reading this bot's messages (Conflict: terminated by other getUpdates request; make "
            "sure that only one bot instance is running). Use a bot only Welkinor uses." },
        { 401, "Unauthorized", "Telegram refused the bot token. Copy it again from @BotFather." },
        // A peer quoting the address it was asked at.
        { 400, fmt::format("Bad Request: no such method /bot{}/getUpdates", token),
            "Telegram said: Bad Request: no such method /bot[key]/getUpdates" },
    };
    start();
    for (auto const& c : cases) {
        ASSERT_TRUE(wait_until([&] { return !bot->last_error(); }));
        auto const polls = server.calls("getUpdates").size();
        server.script_error("getUpdates", c.status, c.description);
        ASSERT_TRUE(wait_until([&] { return bot->last_error().has_value(); })) << c.status;
        EXPECT_EQ(bot->last_error(), c.expected);
        EXPECT_EQ(telegram_status(*bot).last_error, c.expected);
        EXPECT_EQ(c.expected.find(secret_part), std::string::npos);
        // The next poll comes after the wait, and clears it.
        ASSERT_TRUE(wait_until([&] { return !bot->last_error(); })) << c.status;
        EXPECT_GE(server.calls("getUpdates").size(), polls + 2);
    }
}

TEST_F(TelegramPollerTest, ABotReplacedDuringAPollGetsNeitherItsUpdatesNorItsOffset)
{
    pair();
    // A poll long enough to be still held when the bot is replaced.
    auto options = quick();
    options.long_poll = 30s;
    options.long_poll_limit = 35s;
    start(options);
    ASSERT_TRUE(wait_until([&] { return !server.calls("getUpdates").empty(); }));

    // Another bot on another Bot API, with a code open.
    std::string const other_token = "987654321:BBFotherBotToken_y";
    testing::FakeTelegramServer other { other_token };
    auto const old_id = loaded().connection_id;
    TelegramConfig fresh;
    fresh.api_base = other.base_url();
    auto const added = add_connection(data(), "telegram", "Telegram", write_telegram_config(fresh), other_token);
    ASSERT_FALSE(added.is_error()) << added.error().text;
    ASSERT_FALSE(remove_connection_and_roles(data(), old_id).is_error());
    auto const code = new_code();

    // The old bot's held poll brings the new bot's code.
    server.queue_message(stranger, code);
    ASSERT_TRUE(wait_until([&] { return !other.calls("getUpdates").empty(); }));
    EXPECT_EQ(other.calls("getUpdates")[0].body["offset"], 0);
    EXPECT_EQ(server.calls("getUpdates").size(), 1u);
    auto const now = config();
    EXPECT_EQ(now.chat_id, std::nullopt);
    EXPECT_EQ(now.offset, 0);
    EXPECT_EQ(now.pairing_code, code);
    EXPECT_TRUE(other.calls("sendMessage").empty());
    for (auto const& call : other.calls())
        EXPECT_EQ(call.token, other_token);
    // Before the other bot's fake goes, while its poll is still held.
    stop();
}

// The batch's pairing reply hangs while the person removes the bot and sets things up anew; the
// new rows take the removed bot's id, and the batch writes into neither.
class BatchOfARemovedBot : public TelegramPollerTest {
protected:
    // Starts a batch that pairs `stranger` and holds it at the pairing reply; answers the old id.
    std::int64_t hold_a_pairing_batch()
    {
        auto const code = new_code();
        auto const old_id = loaded().connection_id;
        server.script("sendMessage", gate.held({ 200, { { "Content-Type", "application/json" } }, R"({"ok":true,"result":{}})" }));
        start();
        server.queue_message(stranger, code);
        EXPECT_TRUE(wait_until([&] { return server.calls("sendMessage").size() == 1; }));
        EXPECT_FALSE(telegram_disconnect(*bot).is_error());
        return old_id;
    }

    // Another bot on another Bot API, with a code open: polled once the held batch is over.
    std::int64_t add_other_bot()
    {
        TelegramConfig fresh;
        fresh.api_base = other.base_url();
        auto const added = add_connection(data(), "telegram", "Telegram", write_telegram_config(fresh), other_token);
        EXPECT_FALSE(added.is_error());
        return added.is_error() ? 0 : added.value();
    }

    std::string const other_token = "987654321:BBFotherBotToken_y";
    testing::FakeTelegramServer other { other_token };
    testing::ReplyGate gate;
};

TEST_F(BatchOfARemovedBot, ANewBotUnderTheSameIdInheritsNothing)
{
    auto const old_id = hold_a_pairing_batch();
    ASSERT_EQ(add_other_bot(), old_id);
    auto const code = new_code();

    gate.release();
    ASSERT_TRUE(wait_until([&] { return !other.calls("getUpdates").empty(); }));
    auto const now = config();
    EXPECT_EQ(now.chat_id, std::nullopt) << "the new bot took the old bot's pairing";
    EXPECT_EQ(now.offset, 0);
    EXPECT_EQ(now.pairing_code, code);
    EXPECT_EQ(now.api_base, other.base_url());
    EXPECT_EQ(other.calls("getUpdates")[0].body["offset"], 0);
    stop();
}

TEST_F(BatchOfARemovedBot, AnNtfyRowUnderTheSameIdIsNotOverwritten)
{
    auto const old_id = hold_a_pairing_batch();
    ASSERT_FALSE(ntfy_setup(data(), "https://ntfy.example.com", "welkinor-topic-0123456789").is_error());
    auto const rows = load_connections(data()).value();
    ASSERT_EQ(rows.size(), 1u);
    ASSERT_EQ(rows[0].id, old_id);
    auto const ntfy_config = rows[0].config_json;
    auto const other_id = add_other_bot();
    (void)new_code();

    gate.release();
    ASSERT_TRUE(wait_until([&] { return !other.calls("getUpdates").empty(); }));
    auto const after = load_connections(data()).value();
    ASSERT_EQ(after.size(), 2u);
    EXPECT_EQ(after[0].kind, "ntfy");
    EXPECT_EQ(after[0].config_json, ntfy_config) << "the removed bot's state landed in the ntfy row";
    auto const ntfy = load_ntfy_config(data());
    ASSERT_FALSE(ntfy.is_error());
    ASSERT_TRUE(ntfy.value());
    EXPECT_EQ(ntfy.value()->server, "https://ntfy.example.com");
    EXPECT_EQ(after[1].id, other_id);
    EXPECT_EQ(config().chat_id, std::nullopt);
    stop();
}

// The data file on disk, so that deleting everything really starts the numbers again.
struct DataOnDisk {
    testing::TempDir folder;
    std::shared_ptr<DataState> on_disk = testing::make_test_data_state(
        folder.path(), testing::DataFile::OnDisk, std::make_shared<MemorySecretStore>());
};

// The person deletes everything and connects the same bot again: the approvals start again at #1
// while the old cards, with the same numbers on their buttons, are still in the chat.
class TelegramPollerAcrossDeleteEverything : private DataOnDisk, public TelegramPollerTest {
protected:
    TelegramPollerAcrossDeleteEverything()
        : TelegramPollerTest(on_disk)
    {
    }

    void delete_everything_and_set_up_the_bot_again()
    {
        auto jobs = builtin_jobs();
        ASSERT_FALSE(jobs.is_error()) << jobs.error().text;
        auto const scheduler = new_scheduler_state(state->data, state, job_map(jobs.value()));
        auto const deleted = delete_everything(data(), *scheduler, "DELETE");
        ASSERT_FALSE(deleted.is_error()) << deleted.error().text;
        ASSERT_EQ(count("SELECT count(*) FROM approvals"), 0);
        must("INSERT INTO runs(job_id) VALUES ('inbox-triage')");
        triage_run = count("SELECT max(id) FROM runs");
        auto const done = testing::run_task(runtime, telegram_setup(bot, token));
        ASSERT_TRUE(done && !done->is_error());
    }
};

TEST_F(TelegramPollerAcrossDeleteEverything, AnOldCardsButtonSendsNothingAndTheNewCardsSends)
{
    pair();
    auto const old_item = propose("Re: Old");
    auto const old_card = card_of(old_item);
    start();

    delete_everything_and_set_up_the_bot_again();
    // The same chat pairs again with a new code.
    auto const paired = server.queue_message(paired_chat, new_code());
    ASSERT_TRUE(wait_until([&] { return config().chat_id == paired_chat; }));
    ASSERT_TRUE(wait_until([&] { return polled_past(paired); }));
    auto const new_item = propose("Re: New");
    ASSERT_EQ(new_item, old_item) << "the numbers did not start again";
    auto const new_card = card_of(new_item);
    ASSERT_NE(new_card, old_card);

    auto const old_press = press(old_card, fmt::format("a:{}", new_item), "q-old");
    ASSERT_TRUE(wait_until([&] { return polled_past(old_press); }));
    EXPECT_EQ(answers(), std::vector<std::string> { "This card is out of date." });
    EXPECT_TRUE(sender->sent().empty()) << "the old card sent the new draft";
    EXPECT_EQ(stored(new_item).status, "pending");

    auto const new_press = press(new_card, fmt::format("a:{}", new_item), "q-new");
    ASSERT_TRUE(wait_until([&] { return polled_past(new_press); }));
    EXPECT_EQ(answers(), (std::vector<std::string> { "This card is out of date.", "Sent" }));
    ASSERT_EQ(sender->sent().size(), 1u);
    EXPECT_EQ(sender->sent()[0].subject, "Re: New");
}

TEST_F(TelegramPollerAcrossDeleteEverything, ACardSentAgainWhileItsNumberPassesToANewApprovalIsNotRecordedWithIt)
{
    pair();
    auto const old_item = propose("Re: Old");
    start();
    press(card_of(old_item), fmt::format("e:{}", old_item), "q-edit");
    ASSERT_TRUE(wait_until([&] { return config().pending_edit == old_item; }));

    // The edited draft's card is held on its way out: Telegram gives it the id 4242.
    testing::ReplyGate gate;
    auto const held_card = fmt::format(
        R"({{"ok":true,"result":{{"message_id":4242,"chat":{{"id":{}}},"text":"card"}}}})", paired_chat);
    server.script("sendMessage", gate.held({ 200, { { "Content-Type", "application/json" } }, held_card }));
    auto const sends = server.calls("sendMessage").size();
    server.queue_message(paired_chat, "New text");
    ASSERT_TRUE(wait_until([&] { return server.calls("sendMessage").size() == sends + 1; }));

    delete_everything_and_set_up_the_bot_again();
    pair();
    auto const new_item = propose("Re: New");
    ASSERT_EQ(new_item, old_item) << "the numbers did not start again";
    auto const new_notified = stored(new_item).notified_json;
    gate.release();

    // The held batch ends without a trace in the new approval; the card's button decides nothing.
    auto const stale = press(4242, fmt::format("a:{}", new_item), "q-again");
    ASSERT_TRUE(wait_until([&] { return polled_past(stale); }));
    EXPECT_EQ(stored(new_item).notified_json, new_notified);
    EXPECT_EQ(answers().back(), "This card is out of date.");
    EXPECT_TRUE(sender->sent().empty());
    EXPECT_EQ(stored(new_item).status, "pending");
}

}
}
