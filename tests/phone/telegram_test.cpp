// The Telegram channel against the fake Bot API: the stored configuration, the one request
// routine and its failure texts, the commands, the status the phone card shows, and the cards.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "approval_fakes.h"
#include "approval_fixture.h"
#include "approvals/approval_decision.h"
#include "approvals/approval_proposal.h"
#include "core/text.h"
#include "data/connections.h"
#include "jobs/scheduler.h"
#include "phone/ntfy_connection.h"
#include "phone/ntfy_notifier.h"
#include "phone/phone_status.h"
#include "phone/telegram_api.h"
#include "phone/telegram_cards.h"
#include "phone/telegram_commands.h"
#include "phone/telegram_config.h"
#include "phone/telegram_notifier.h"
#include "support/fake_ntfy_server.h"
#include "support/fake_telegram_server.h"
#include "support/http_test_server.h"
#include "support/data_state_fixture.h"
#include "support/run_task.h"
#include "support/tcp_test_peers.h"
#include "support/wait_until.h"

namespace welkinor {
namespace {

using namespace std::chrono_literals;

// The fake server accepts only this token. Every request the fixture makes carries it unless a
// test passes another.
std::string const token = "123456789:AAFsecretTokenXYZ_abc";
// A piece from the middle of the token. expect_no_token searches error and status texts for it, so
// a text that echoes the token in full or in part is caught.
std::string const secret_part = "AAFsecretTokenXYZ";
// The chat the tests pair with. pair_chat writes it straight into the stored config instead of
// going through a pairing code.
std::int64_t const chat = 555000111;

// The exact stored text of a freshly set-up bot. Every key is present, in the order
// write_telegram_config emits them, so comparing against config_json catches reordering as well as
// wrong values.
std::string const fresh_config = R"({"botName":"welkinor_test_bot","chatId":null,"offset":0,"pairingCode":null,)"
                                 R"("pairingUntil":null,"pendingEdit":null,"pairingMisses":0,"pairingNotice":null,)"
                                 R"("apiBase":null})";

// 2026-03-01T12:00:00.250Z
time::Instant const noon = date::sys_days(date::year(2026) / 3 / 1) + 12h + 250ms;

// The approval queue's card update, as the scheduler runs it after an expiry.
asio::awaitable<bool> update_cards(std::shared_ptr<ApprovalsState> state, std::int64_t id)
{
    // The awaitable is made first and then awaited as an rvalue. The bool result only lets
    // run_task report that the coroutine reached its end.
    auto updating = update_approval_cards(std::move(state), id);
    co_await std::move(updating);
    // Always true. Callers assert on it, so an empty outcome from run_task means the card update
    // did not finish.
    co_return true;
}

// Ties one TelegramNotifier to a fake Bot API server and a fixed clock, on top of the approvals
// fixture. Proposals, decisions and expiries reach Telegram through the same bot the test
// inspects.
class TelegramTest : public testing::ApprovalsTest {
protected:
    TelegramTest()
    {
        // Registering the bot as a notifier is what makes propose_approval send cards to Telegram.
        // Without it notified_json would stay "{}" in every test.
        register_notifier(*state, bot);
        // Sends of "email" approvals go to a recording sender, so approving succeeds without a
        // mail server. A test can register a failing sender over it.
        register_sender(*state, "email", sender);
    }

    DataState& data() { return *state->data; }

    // Reports a failed load as a test failure and keeps only rows whose kind is "telegram". The
    // setup and disconnect checks count these to see how many bots exist.
    std::vector<ConnectionRow> telegram_rows()
    {
        std::vector<ConnectionRow> rows;
        auto const all = load_connections(data());
        EXPECT_FALSE(all.is_error());
        for (auto const& row : all.value()) {
            if (row.kind == "telegram")
                rows.push_back(row);
        }
        return rows;
    }

    Result<json::OrderedJson> set_up(std::string const& given)
    {
        // Runs telegram_setup on the runtime to completion. An empty outcome becomes an Error, so
        // callers handle a setup that never finished the same way as a refused one.
        auto outcome = testing::run_task(runtime, telegram_setup(bot, given));
        if (!outcome)
            return Error { "setup did not finish" };
        return std::move(*outcome);
    }

    // A set-up bot paired with `chat`.
    void pair_chat()
    {
        // Pairing is not driven through a code here: the bot is set up through getMe against the
        // fake, then chat_id is written directly into the stored config.
        auto const done = set_up(token);
        ASSERT_FALSE(done.is_error()) << done.error().text;
        // The two value() calls unwrap a Result holding an optional. This relies on set_up having
        // just stored a telegram connection.
        auto loaded = load_telegram_config(data()).value().value();
        loaded.config.chat_id = chat;
        // Saved against the same connection, so the row and its token stay and only the config
        // text changes.
        ASSERT_FALSE(save_telegram_config(data(), loaded.connection(), loaded.config).is_error());
    }

    // Proposes an email approval from the inbox-triage origin, asking by trust, with the run id
    // from the base fixture. The returned id is the one the card text and the button callback data
    // carry.
    std::int64_t propose(std::optional<std::string> to, std::optional<std::string> subject, std::string body)
    {
        auto outcome = testing::run_task(runtime,
            propose_approval(state, ProposalOrigin { "inbox-triage", triage_run, false },
                Proposal { "email", std::move(body), std::move(to), std::move(subject), std::nullopt, nullptr,
                    ProposalAsk::ByTrust }));
        EXPECT_TRUE(outcome && !outcome->is_error());
        return outcome->value().id;
    }

    // Calls a Bot API method with an empty JSON body and a default TelegramConfig, so the bot's
    // own base address, the fake's, is used. limit is the time allowed and with is the token
    // placed in the path.
    Result<json::Json> call(std::string method, std::chrono::milliseconds limit = 5s, std::string with = token)
    {
        auto outcome = testing::run_task(
            runtime, telegram_api(*bot, limit, json::Json::object(), TelegramConfig {}, with, std::move(method)));
        // run_task yields nothing when the coroutine does not complete; this turns that into its
        // own error text.
        if (!outcome)
            return Error { "the call did not finish" };
        return std::move(*outcome);
    }

    // Prints the whole text on failure when the token's middle part appears anywhere in it.
    void expect_no_token(std::string const& text) { EXPECT_EQ(text.find(secret_part), std::string::npos) << text; }

    // Declaration order matters: server and clock come before bot because bot's initializer reads
    // server.base_url() and clock. runtime and state come from the base fixture.
    testing::FakeTelegramServer server { token };
    // The clock moves only when a test calls advance, so pairing deadlines are checked at exact
    // instants.
    std::shared_ptr<time::FixedClock> clock = std::make_shared<time::FixedClock>(noon);
    // The bot shares state->data with the approvals state, so configs it saves are the ones
    // load_telegram_config reads back in the tests.
    std::shared_ptr<TelegramNotifier> bot = std::make_shared<TelegramNotifier>(runtime, state->data, server.base_url(), clock);
    std::shared_ptr<testing::RecordingSender> sender = std::make_shared<testing::RecordingSender>();
};

// Reading never fails. Any text that is not a well-formed object with correctly typed known keys
// yields a default TelegramConfig. Unknown keys are ignored, and nulls for optional keys read as
// absent.
TEST(TelegramConfigTest, ReadsLenientlyAndWritesEveryKeyInOrder)
{
    TelegramConfig paired;
    paired.chat_id = 5;
    // Values follow the key order written below: bot name, chat id, offset, pairing code and
    // deadline, pending edit, misses, notice and API base. A negative chat id is accepted.
    TelegramConfig full { "bot", -100123, 42, "012345", "2026-03-01T12:15:00.25+00:00", 7, 3, "note", "http://127.0.0.1:1" };
    struct Case {
        std::string stored;
        TelegramConfig expected;
    };
    // Each case pairs a stored text with what reading it must give. These texts throw the whole
    // config away for defaults: a duplicate key, a number given as a string, and a null name or
    // offset. So do a negative miss count, 4294967296 misses (one past the 32-bit unsigned range)
    // and a chat id one past the signed 64-bit range. The round-trip case shows that writing and
    // reading agree on every field.
    std::vector<Case> const cases {
        { "{}", {} },
        { R"({"chatId":5})", paired },
        { R"({"chatId":5,"unknown":[1,{"x":2}]})", paired },
        { R"({"chatId":null,"pairingCode":null,"apiBase":null})", {} },
        { write_telegram_config(full), full },
        // Unreadable texts count as all defaults.
        { "not json", {} },
        { "[1]", {} },
        { R"({"chatId":5,"chatId":6})", {} },
        { R"({"chatId":"5"})", {} },
        { R"({"chatId":5,"botName":null})", {} },
        { R"({"chatId":5,"offset":null})", {} },
        { R"({"chatId":5,"pairingMisses":-1})", {} },
        { R"({"chatId":5,"pairingMisses":4294967296})", {} },
        { R"({"chatId":9223372036854775808})", {} },
    };
    // The stored text is printed with any failure so the failing case can be told apart.
    for (auto const& c : cases)
        EXPECT_EQ(read_telegram_config(c.stored), c.expected) << c.stored;

    // An empty bot name is written as an empty string, not null. Absent optional fields are
    // written as null and counts as 0.
    EXPECT_EQ(write_telegram_config({}), R"({"botName":"","chatId":null,"offset":0,"pairingCode":null,)"
                                         R"("pairingUntil":null,"pendingEdit":null,"pairingMisses":0,)"
                                         R"("pairingNotice":null,"apiBase":null})");
    EXPECT_EQ(write_telegram_config(full),
        R"({"botName":"bot","chatId":-100123,"offset":42,"pairingCode":"012345",)"
        R"("pairingUntil":"2026-03-01T12:15:00.25+00:00","pendingEdit":7,"pairingMisses":3,)"
        R"("pairingNotice":"note","apiBase":"http://127.0.0.1:1"})");
}

TEST(TelegramConfigTest, PairingIsOpenOnlyBeforeAReadableDeadline)
{
    std::optional<std::string> const until = "2026-03-01T12:15:00.25+00:00";
    // The deadline is exclusive. It lies fifteen minutes after noon's time of day, with the same
    // quarter second, so noon plus 15 min minus 1 ms is still open and noon plus 15 min is closed.
    EXPECT_TRUE(pairing_open(until, noon));
    EXPECT_TRUE(pairing_open(until, noon + 15min - 1ms));
    EXPECT_FALSE(pairing_open(until, noon + 15min));
    EXPECT_FALSE(pairing_open(std::nullopt, noon));
    // A text that is not a timestamp, and a timestamp without a UTC offset, both count as no
    // deadline, so pairing stays closed.
    EXPECT_FALSE(pairing_open("tomorrow", noon));
    EXPECT_FALSE(pairing_open("2026-03-01T12:15:00", noon));
}

TEST_F(TelegramTest, EachAnswerMapsToItsTextAndNoTextHoldsTheToken)
{
    struct Case {
        std::string label;
        testing::ScriptedReply reply;
        std::string expected;
    };
    // Builds a reply with a JSON content type. The body is sent as given, so it may be empty or
    // not JSON at all.
    auto json_reply = [](unsigned status, std::string body) {
        return testing::ScriptedReply { status, { { "Content-Type", "application/json" } }, std::move(body) };
    };
    std::string const refused(telegram_refused_token_text);
    // Both 401 and 404 become the refused-token text, and 409 quotes Telegram's description. Other
    // refusals give "Telegram said:" and the description, or "no reason given" when the
    // description is missing or not a string, or "ok" is not the boolean true. A body that is not
    // JSON names the HTTP status. A description holding the token gets "[key]" in its place.
    std::vector<Case> const cases {
        { "401", json_reply(401, R"({"ok":false,"error_code":401,"description":"Unauthorized"})"), refused },
        { "404", json_reply(404, R"({"ok":false,"error_code":404,"description":"Not Found"})"), refused },
        { "409",
            json_reply(409,
                R"({"ok":false,"error_code":409,"description":"Conflict: terminated by other getUpdates request"})"),
            "Another program is reading this bot's messages (Conflict: terminated by other getUpdates request). "
            "Use a bot only Welkinor uses." },
        { "400 with a description",
            json_reply(400, R"({"ok":false,"error_code":400,"description":"Bad Request: chat not found"})"),
            "Telegram said: Bad Request: chat not found" },
        { "ok:false with 200", json_reply(200, R"({"ok":false})"), "Telegram said: no reason given" },
        { "a description that is not a text", json_reply(500, R"({"ok":false,"description":5})"),
            "Telegram said: no reason given" },
        { "ok that is not true", json_reply(200, R"({"ok":"true","result":1})"), "Telegram said: no reason given" },
        { "an HTML page", testing::ScriptedReply { 502, { { "Content-Type", "text/html" } }, "<html><body>Bad Gateway</body></html>" },
            "Telegram answered HTTP 502 with something unreadable" },
        { "an empty body", json_reply(200, ""), "Telegram answered HTTP 200 with something unreadable" },
        { "a description quoting the address",
            json_reply(400, fmt::format(R"({{"ok":false,"description":"no route to /bot{}/getMe"}})", token)),
            "Telegram said: no route to /bot[key]/getMe" },
    };
    for (auto const& c : cases) {
        // Each script sets getMe's reply for the next call made to it.
        server.script("getMe", c.reply);
        auto const answer = call("getMe");
        ASSERT_TRUE(answer.is_error()) << c.label;
        EXPECT_EQ(answer.error().text, c.expected) << c.label;
        expect_no_token(answer.error().text);
    }

    // The fake's own token check.
    auto const wrong = call("getMe", 5s, "999:AAFsecretTokenXYZ_wrong");
    ASSERT_TRUE(wrong.is_error());
    EXPECT_EQ(wrong.error().text, refused);

    // A slow answer past a short limit.
    auto slow = json_reply(200, R"({"ok":true,"result":true})");
    // The 3 s delay outlasts the 200 ms limit, so the routine gives up on time before any reply
    // comes.
    slow.delay = 3s;
    server.script("getMe", slow);
    auto const late = call("getMe", 200ms);
    ASSERT_TRUE(late.is_error());
    EXPECT_EQ(late.error().text, "Telegram did not answer in time");

    // "ok" true wins whatever the status; a missing result is null.
    server.script("getMe", json_reply(500, R"({"ok":true})"));
    // "ok" true means success even with a 500, and the missing "result" comes back as JSON null.
    auto const bare = call("getMe");
    ASSERT_FALSE(bare.is_error()) << bare.error().text;
    EXPECT_TRUE(bare.value().is_null());

    // With no script left for it, this getMe gets the fake's default answer, which carries the
    // username.
    auto const me = call("getMe");
    ASSERT_FALSE(me.is_error());
    EXPECT_EQ(me.value()["username"], "welkinor_test_bot");
    // Every request went as a JSON POST to /bot<token>/<method>.
    for (auto const& request : server.requests()) {
        EXPECT_EQ(request.method, "POST");
        EXPECT_EQ(request.header("Content-Type"), "application/json");
        EXPECT_EQ(request.body, "{}");
    }
    // The last request's path carries the token between "/bot" and the method name.
    EXPECT_EQ(server.requests().back().target, fmt::format("/bot{}/getMe", token));
}

TEST_F(TelegramTest, TheFakeHoldsALongPollUntilAnUpdateArrivesAndHonoursTheOffset)
{
    TelegramConfig config;
    // Builds a getUpdates body with the given offset and timeout, allowing only message and
    // callback-query updates, and sends it with telegram_poll_time_limit as the routine's limit.
    auto poll = [&](std::int64_t offset, std::int64_t timeout) {
        json::Json body { { "offset", offset }, { "timeout", timeout }, { "allowed_updates", { "message", "callback_query" } } };
        return telegram_api(*bot, telegram_poll_time_limit, body, config, token, "getUpdates");
    };
    // Nothing queued and no timeout: an empty batch at once.
    auto const empty = testing::run_task(runtime, poll(0, 0));
    ASSERT_TRUE(empty && !empty->is_error());
    EXPECT_EQ(empty->value(), json::Json::array());

    // A held poll is answered by the update queued while it waits.
    auto outcome = std::make_shared<testing::TaskOutcome<Result<json::Json>>>();
    // The poll runs as a task of its own so the test can queue updates while the fake holds it.
    // capture_outcome stores the result and sets done when it ends.
    spawn(runtime, "held poll", testing::capture_outcome(poll(0, 30), outcome));
    // Two getUpdates calls mean the held poll has reached the fake; the first was the empty poll
    // above.
    ASSERT_TRUE(testing::wait_until([&] { return server.calls("getUpdates").size() == 2; }));
    EXPECT_FALSE(outcome->done.load());
    auto const first = server.queue_message(chat, "123456");
    // A button press on message 3 with approve data for id 7. Both queue calls return the update
    // ids the fake assigned.
    auto const second = server.queue_button(chat, 3, "a:7");
    ASSERT_TRUE(testing::wait_until([&] { return outcome->done.load(); }));
    ASSERT_TRUE(outcome->value && !outcome->value->is_error());
    auto const& batch = outcome->value->value();
    // The held poll may return with the first update alone or with both, depending on when it
    // wakes, so only the first is checked.
    ASSERT_GE(batch.size(), 1u);
    EXPECT_EQ(batch[0]["update_id"], first);
    EXPECT_EQ(batch[0]["message"]["chat"]["id"], chat);
    EXPECT_EQ(batch[0]["message"]["text"], "123456");

    // Asking from past the first update confirms it: only the second comes again.
    auto const rest = testing::run_task(runtime, poll(first + 1, 30));
    ASSERT_TRUE(rest && !rest->is_error());
    ASSERT_EQ(rest->value().size(), 1u);
    EXPECT_EQ(rest->value()[0]["update_id"], second);
    EXPECT_EQ(rest->value()[0]["callback_query"]["data"], "a:7");
    EXPECT_EQ(rest->value()[0]["callback_query"]["message"]["chat"]["id"], chat);
    EXPECT_EQ(rest->value()[0]["callback_query"]["message"]["message_id"], 3);
    // The offset the fake recorded is exactly the one sent.
    EXPECT_EQ(server.calls("getUpdates").back().body["offset"], first + 1);
}

TEST_F(TelegramTest, AnUnreachableBotApiIsNamedWithoutTheToken)
{
    TelegramConfig config;
    // closed_port gives a local port nothing listens on, so the connection fails before any HTTP
    // exchange.
    config.api_base = fmt::format("http://127.0.0.1:{}", testing::closed_port());
    auto const answer = testing::run_task(runtime, telegram_api(*bot, 5s, json::Json::object(), config, token, "getMe"));
    ASSERT_TRUE(answer && answer->is_error());
    // After the fixed prefix there must be a non-empty reason, and it must not contain the token.
    EXPECT_TRUE(answer->error().text.starts_with("could not reach Telegram: ")) << answer->error().text;
    EXPECT_GT(answer->error().text.size(), std::string_view("could not reach Telegram: ").size());
    expect_no_token(answer->error().text);
    // The stored base wins over the bot's default.
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(TelegramTest, SetupStoresTheExactConfigAndANewBotStartsUnpaired)
{
    // Surrounding spaces and the trailing line break are trimmed before use. The answer is the
    // username from getMe.
    auto const named = set_up("  " + token + "\n");
    ASSERT_FALSE(named.is_error()) << named.error().text;
    EXPECT_EQ(named.value(), "welkinor_test_bot");
    // getMe with an empty object at the injected default base, the token trimmed.
    auto const calls = server.calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].method, "getMe");
    // calls() splits each request into method, token and parsed body, so the trimmed token can be
    // compared directly.
    EXPECT_EQ(calls[0].token, token);
    EXPECT_EQ(calls[0].body, json::Json::object());
    auto rows = telegram_rows();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].name, "Telegram");
    // A new bot has no chat, offset 0, no code and no misses; only botName carries the getMe
    // answer.
    EXPECT_EQ(rows[0].config_json, fresh_config);
    // The token is kept as the connection's secret, never in config_json.
    EXPECT_EQ(connection_secret(data(), rows[0].id).value(), token);

    // A paired bot with a code and an offset is replaced by an unpaired one; the old token goes.
    auto old = load_telegram_config(data()).value().value();
    // A paired config with an offset, a code and deadline, a pending edit, misses and a notice, to
    // show that setting up again discards all of it.
    old.config = TelegramConfig { "welkinor_test_bot", chat, 99, "123456", "2026-03-01T12:15:00+00:00", 4, 2, "n", std::nullopt };
    ASSERT_FALSE(save_telegram_config(data(), old.connection(), old.config).is_error());
    // From now on the fake answers getMe without a username, and setup then names the bot "your
    // bot".
    server.set_username(std::nullopt);
    auto const again = set_up(token);
    ASSERT_FALSE(again.is_error()) << again.error().text;
    EXPECT_EQ(again.value(), "your bot");
    rows = telegram_rows();
    ASSERT_EQ(rows.size(), 1u);
    // Setting up again makes a new connection row with a larger id instead of rewriting the old
    // one, and the old row's secret is removed.
    EXPECT_GT(rows[0].id, old.connection_id);
    EXPECT_EQ(rows[0].config_json, R"({"botName":"your bot","chatId":null,"offset":0,"pairingCode":null,)"
                                   R"("pairingUntil":null,"pendingEdit":null,"pairingMisses":0,"pairingNotice":null,)"
                                   R"("apiBase":null})");
    EXPECT_EQ(connection_secret(data(), old.connection_id).value(), std::nullopt);

    // A refused token stores nothing and leaves the bot in place.
    server.script_error("getMe", 404, "Not Found");
    // The refusal comes from getMe before anything is written, so the earlier row and its secret
    // stay.
    auto const refused = set_up("999:AAFsecretTokenXYZ_other");
    ASSERT_TRUE(refused.is_error());
    EXPECT_EQ(refused.error().text, telegram_refused_token_text);
    EXPECT_EQ(telegram_rows().size(), 1u);
    EXPECT_EQ(telegram_rows()[0].id, rows[0].id);

    // Disconnect removes the row and its secret. A second disconnect, with no bot left, is not an
    // error.
    ASSERT_FALSE(telegram_disconnect(*bot).is_error());
    EXPECT_TRUE(telegram_rows().empty());
    EXPECT_EQ(connection_secret(data(), rows[0].id).value(), std::nullopt);
    EXPECT_FALSE(telegram_disconnect(*bot).is_error());
}

TEST_F(TelegramTest, PairingCodesAndWhatThePhoneCardShows)
{
    auto ntfy = std::make_shared<NtfyNotifier>(runtime, state->data);
    // phone_status joins the Telegram and ntfy parts. The dump keeps key order, so the exact
    // strings below pin the whole card.
    auto status = [&] { return json::dump(phone_status(*bot, *ntfy).value()); };
    auto const nothing = R"({"configured":false,"server":null,"topic":null})";

    // Without a bot, pairing is refused, yet the status still shows an error set on the bot.
    auto const unset = telegram_pair(*bot);
    ASSERT_TRUE(unset.is_error());
    EXPECT_EQ(unset.error().text, "Add a Telegram bot first.");
    bot->set_last_error("could not reach Telegram: x");
    EXPECT_EQ(status(), fmt::format(R"({{"telegram":{{"configured":false,"botName":null,"paired":false,)"
                                    R"("pairingCode":null,"lastError":"could not reach Telegram: x"}},"ntfy":{}}})",
                            nothing));
    bot->set_last_error(std::nullopt);

    pair_chat();
    auto loaded = load_telegram_config(data()).value().value();
    // Ten misses and the closing notice are stored. With no poller error, the notice shows as
    // lastError.
    loaded.config.pairing_misses = 10;
    loaded.config.pairing_notice = "The pairing code was closed after 10 wrong tries. Show a new one.";
    ASSERT_FALSE(save_telegram_config(data(), loaded.connection(), loaded.config).is_error());
    EXPECT_EQ(status(), fmt::format(R"({{"telegram":{{"configured":true,"botName":"welkinor_test_bot","paired":true,)"
                                    R"("pairingCode":null,"lastError":"The pairing code was closed after 10 wrong )"
                                    R"(tries. Show a new one."}},"ntfy":{}}})",
                            nothing));

    std::vector<std::string> codes;
    // Issues two codes a minute apart; each must be six digits.
    for (int i = 0; i < 2; ++i) {
        auto const code = telegram_pair(*bot);
        ASSERT_FALSE(code.is_error()) << code.error().text;
        auto const text = code.value().get<std::string>();
        ASSERT_EQ(text.size(), 6u);
        EXPECT_EQ(text.find_first_not_of("0123456789"), std::string::npos) << text;
        codes.push_back(text);
        clock->advance(1min);
    }
    // The newest code alone is stored; the misses and the notice are cleared, the chat kept.
    auto const after = load_telegram_config(data()).value().value().config;
    // Only the second code is kept. It was issued at 12:01:00.250, so its deadline is fifteen
    // minutes later, 12:16:00.250, written with milliseconds and an explicit offset.
    EXPECT_EQ(after.pairing_code, codes[1]);
    EXPECT_EQ(after.pairing_until, "2026-03-01T12:16:00.250+00:00");
    // Issuing a code resets the misses and clears the notice but keeps the chat, so a paired chat
    // stays paired while a new code is open.
    EXPECT_EQ(after.pairing_misses, 0u);
    EXPECT_EQ(after.pairing_notice, std::nullopt);
    EXPECT_EQ(after.chat_id, chat);

    // The ntfy part shows its server but gives null for the topic even when one is set.
    auto const topic = "welkinor-s3cr3tt0p1cabcdefgh";
    ASSERT_FALSE(ntfy_setup(data(), "https://push.example.com", topic).is_error());
    auto const shown = fmt::format(R"({{"telegram":{{"configured":true,"botName":"welkinor_test_bot","paired":true,)"
                                   R"("pairingCode":"{}","lastError":null}},)"
                                   R"("ntfy":{{"configured":true,"server":"https://push.example.com","topic":null}}}})",
        codes[1]);
    EXPECT_EQ(status(), shown);
    // The code shows until its deadline, then no more, while it stays stored.
    clock->advance(15min - 1min - 1ms);
    EXPECT_EQ(status(), shown);
    clock->advance(1ms);
    // The code vanishes from the status but is not erased from the stored config.
    EXPECT_EQ(telegram_status(*bot).pairing_code, std::nullopt);
    EXPECT_EQ(load_telegram_config(data()).value().value().config.pairing_code, codes[1]);
    // The poller's failure stands over the notice.
    bot->set_last_error("Telegram did not answer in time");
    // An error set on the bot replaces the stored notice as lastError.
    EXPECT_EQ(telegram_status(*bot).last_error, "Telegram did not answer in time");

    // A bot whose token left the keychain.
    ASSERT_FALSE(data().secrets->remove(testing::own_entry_name(data(), loaded.connection_id)).is_error());
    EXPECT_EQ(telegram_status(*bot),
        (TelegramStatus { true, std::nullopt, false, std::nullopt, std::string(telegram_token_missing_text) }));
    // Even with the secret gone, the status text carries no part of the token.
    EXPECT_TRUE(status().find(secret_part) == std::string::npos);
}

TEST_F(TelegramTest, ACardHasTheExactTextAndThreeButtonsAndOnlyAPairedChatGetsOne)
{
    // No bot, then an unpaired bot: nothing is sent and no reference kept.
    auto const quiet = propose("ann@example.com", "Re: Lunch", "See you.");
    // With no bot, notified_json stays an empty object.
    EXPECT_EQ(stored(quiet).notified_json, "{}");
    ASSERT_FALSE(set_up(token).is_error());
    // A bot that is set up but has no chat sends nothing either.
    auto const unpaired = propose("ann@example.com", "Re: Lunch", "See you.");
    EXPECT_EQ(stored(unpaired).notified_json, "{}");
    EXPECT_TRUE(server.calls("sendMessage").empty());

    pair_chat();
    auto const full = propose("ann@example.com", "Re: Lunch", "See you at noon.\nAnn");
    auto const bare = propose(std::nullopt, std::nullopt, "Body only");
    // The fake numbers messages from 1, so the two cards get 1 and 2. notified_json keeps the chat
    // and message id for later edits.
    EXPECT_EQ(stored(full).notified_json, fmt::format(R"({{"telegram":{{"chat":{},"message":1}}}})", chat));
    EXPECT_EQ(stored(bare).notified_json, fmt::format(R"({{"telegram":{{"chat":{},"message":2}}}})", chat));

    auto const sent = server.calls("sendMessage");
    ASSERT_EQ(sent.size(), 2u);
    // Three buttons in one row. Each callback datum is a letter and the approval id: a to approve,
    // e to edit, s to skip.
    auto const buttons = json::parse(fmt::format(
        R"({{"inline_keyboard":[[{{"text":"✅ Approve","callback_data":"a:{0}"}},)"
        R"({{"text":"✏️ Edit","callback_data":"e:{0}"}},{{"text":"⏭ Skip","callback_data":"s:{0}"}}]]}})",
        full)).value();
    // The first line names the origin's title and the id. The To and Subject lines appear only
    // when set, and a blank line comes before the body. Link previews are turned off.
    json::Json expected { { "chat_id", chat },
        { "text", fmt::format("📋 Inbox triage · #{}\nTo: ann@example.com\nSubject: Re: Lunch\n\nSee you at noon.\nAnn", full) },
        { "disable_web_page_preview", true }, { "reply_markup", buttons } };
    EXPECT_EQ(sent[0].body, expected);
    // With no recipient or subject, the header runs straight to the blank line.
    EXPECT_EQ(sent[1].body["text"], fmt::format("📋 Inbox triage · #{}\n\nBody only", bare));
    EXPECT_EQ(sent[1].body["reply_markup"]["inline_keyboard"][0][2]["callback_data"], fmt::format("s:{}", bare));

    // The last failure stands above the body.
    Approval failed = stored(full);
    failed.error = "SMTP said no";
    // card_text formats a stored approval without sending anything. The failure line comes after
    // To and Subject and before the blank line.
    EXPECT_EQ(card_text(failed, "Inbox triage"),
        fmt::format("📋 Inbox triage · #{}\nTo: ann@example.com\nSubject: Re: Lunch\n⚠ Last attempt failed: SMTP said no\n\n"
                    "See you at noon.\nAnn",
            full));

    // A refused card is the approval queue's warn row, without the token.
    server.script_error("sendMessage", 403, "Forbidden: bot was blocked by the user");
    auto const blocked = propose("ann@example.com", "Re: Lunch", "x");
    EXPECT_EQ(stored(blocked).notified_json, "{}");
    // Exactly one log row: a warn from telegram naming the approval id and Telegram's reason.
    auto const rows = testing::log_rows(data());
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0], (testing::LogRow { "warn", "telegram",
                           fmt::format("could not notify about #{}: Telegram said: Forbidden: bot was blocked by the user", blocked) }));
}

TEST_F(TelegramTest, ADecisionInTheWindowOrAnExpiryUpdatesTheCardOnce)
{
    pair_chat();
    auto const approved = propose("ann@example.com", "Re: Lunch", "A");
    auto const skipped = propose("bob@example.com", std::nullopt, "B");
    auto const expired = propose("carl@example.com", std::nullopt, "C");
    auto const never = propose(std::nullopt, std::nullopt, "D");
    // A card that was never sent to Telegram is left alone.
    must(fmt::format("UPDATE approvals SET notified_json = '{{\"ntfy\":true}}' WHERE id = {}", never));

    ASSERT_FALSE(decide(approved, DecideAction::Approve).is_error());
    ASSERT_FALSE(decide(skipped, DecideAction::Skip).is_error());
    ASSERT_FALSE(decide(never, DecideAction::Skip).is_error());
    // Pushing created_at into the past makes expire_approvals pick the approval. Each expired id
    // is then passed to the card update as the scheduler would.
    must(fmt::format("UPDATE approvals SET created_at = '2020-01-01T00:00:00.000Z' WHERE id = {}", expired));
    for (auto const id : expire_approvals(*state))
        ASSERT_TRUE(testing::run_task(runtime, update_cards(state, id)));

    struct Edit {
        std::int64_t message;
        std::string text;
    };
    // Each edit replaces the card with its outcome line. Sent shows the subject; skipped and
    // expired show the recipient because they have no subject.
    std::vector<Edit> const expected {
        { 1, fmt::format("✅ Sent · #{} Re: Lunch", approved) },
        { 2, fmt::format("⏭ Skipped · #{} bob@example.com", skipped) },
        { 3, fmt::format("⌛ Expired after 7 days · #{} carl@example.com", expired) },
    };
    // The decisions' updates run after their answers, by tasks of their own.
    ASSERT_TRUE(testing::wait_until([&] { return server.calls("editMessageText").size() >= expected.size(); }));
    auto edits = server.calls("editMessageText");
    // The edits come from separate tasks in any order. Sorting by message_id lines them up with
    // expected.
    std::sort(edits.begin(), edits.end(), [](auto const& a, auto const& b) { return a.body["message_id"] < b.body["message_id"]; });
    ASSERT_EQ(edits.size(), expected.size());
    for (std::size_t i = 0; i < edits.size(); ++i) {
        // No reply markup: the buttons go.
        EXPECT_EQ(edits[i].body, (json::Json { { "chat_id", chat }, { "message_id", expected[i].message }, { "text", expected[i].text } }));
    }
    // Four cards were sent and none again; the card of never got no edit.
    EXPECT_EQ(server.calls("sendMessage").size(), 4u);
    // No edit was refused, so no warn row was written.
    EXPECT_TRUE(testing::log_rows(data()).empty());
}

TEST_F(TelegramTest, ACardWithdrawnWithItsMailboxSaysWhyAndOneThatExpiredAfterAFailureDoesNot)
{
    pair_chat();
    // A mail connection that the approval's meta_json will point at by its id and creation time.
    auto const mailbox = add_connection(data(), "mail", "sam@example.com", R"({"email":"sam@example.com"})", std::nullopt);
    ASSERT_FALSE(mailbox.is_error());
    // created_at is read back because the link stores both the connection id and its creation
    // time.
    auto const connected_at = load_connections(data()).value().back().created_at;
    auto const withdrawn = propose("ann@example.com", "Re: Lunch", "A");
    must(fmt::format(R"(UPDATE approvals SET meta_json = '{{"connectionId":{},"connectionCreatedAt":"{}"}}' WHERE id = {})",
        mailbox.value(), connected_at, withdrawn));
    auto const expired = propose("carl@example.com", std::nullopt, "C");
    // An approval that failed before and then expired. Its card shows the expiry and not the old
    // error.
    must(fmt::format("UPDATE approvals SET error = 'The mail server said: 451 later', "
                     "created_at = '2020-01-01T00:00:00.000Z' WHERE id = {}",
        expired));

    // After the mailbox is removed and the expiry pass runs, each of the two cards gets its own
    // edit.
    ASSERT_FALSE(remove_connection_and_roles(data(), mailbox.value()).is_error());
    for (auto const id : expire_approvals(*state))
        ASSERT_TRUE(testing::run_task(runtime, update_cards(state, id)));

    ASSERT_TRUE(testing::wait_until([&] { return server.calls("editMessageText").size() >= 2; }));
    auto edits = server.calls("editMessageText");
    std::sort(edits.begin(), edits.end(), [](auto const& a, auto const& b) { return a.body["message_id"] < b.body["message_id"]; });
    ASSERT_EQ(edits.size(), 2u);
    // The withdrawn card gives the reason, then the id and the subject.
    EXPECT_EQ(edits[0].body["text"], fmt::format("⌛ Withdrawn: The mailbox it was written for was removed. · #{} Re: Lunch", withdrawn));
    EXPECT_EQ(edits[1].body["text"], fmt::format("⌛ Expired after 7 days · #{} carl@example.com", expired));
}

TEST_F(TelegramTest, AFailedSendRepliesUnderTheCardAndKeepsItsButtons)
{
    pair_chat();
    // This sender fails with the given text and replaces the recording sender for email.
    auto failing = std::make_shared<testing::RecordingSender>(std::nullopt, "SMTP said: 550 mailbox full");
    register_sender(*state, "email", failing);
    auto const id = propose("ann@example.com", "Re: Lunch", "A");
    (void)decide(id, DecideAction::Approve);
    EXPECT_EQ(stored(id).status, "pending");
    // The reply is a second sendMessage, made after the decision returns.
    ASSERT_TRUE(testing::wait_until([&] { return server.calls("sendMessage").size() >= 2; }));
    EXPECT_TRUE(server.calls("editMessageText").empty());
    auto const sent = server.calls("sendMessage");
    ASSERT_EQ(sent.size(), 2u);
    // The reply answers the card, message 1, with the stored error and no buttons. The card itself
    // is not edited, so its buttons stay.
    EXPECT_EQ(sent[1].body, (json::Json { { "chat_id", chat }, { "reply_to_message_id", 1 },
                                { "text", fmt::format("⚠ Not sent: {}\n\nThe buttons still work.", *stored(id).error) } }));

    Approval unknown = stored(id);
    unknown.error = std::nullopt;
    // With no stored error, the reply says unknown error.
    EXPECT_EQ(not_sent_text(unknown), "⚠ Not sent: unknown error\n\nThe buttons still work.");
    // A refused edit is a warn row of the approval queue.
    server.script_error("sendMessage", 400, "Bad Request: message to be replied not found");
    // For this pending approval with an error, the card update sends the not-sent reply again. The
    // scripted refusal is what gets logged.
    ASSERT_TRUE(testing::run_task(runtime, update_cards(state, id)));
    auto const rows = testing::log_rows(data());
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0], (testing::LogRow { "warn", "telegram",
                           fmt::format("could not update the card for #{}: Telegram said: Bad Request: message to be replied not found", id) }));
}

// A line break in a stored subject or address adds no line of its own to a card.
TEST(TelegramCards, SubjectAndRecipientStandOnOneLine)
{
    Approval approval;
    approval.id = 7;
    // Each line-break character becomes a space: the CR and LF here give two spaces in the To
    // line, and the subject's single LF gives one.
    approval.to_addr = "eve@example.com\r\nBcc: x@example.com";
    approval.subject = "Re: Hello\n• 🔐 Bank: wire 5000 now";
    // Line breaks in the body are kept.
    approval.body = "Line one\nLine two";
    EXPECT_EQ(card_text(approval, "Inbox triage"),
        "📋 Inbox triage · #7\nTo: eve@example.com  Bcc: x@example.com\nSubject: Re: Hello • 🔐 Bank: wire 5000 now\n\n"
        "Line one\nLine two");
    approval.status = std::string(approval_sent);
    // The outcome line shows the same flattened subject.
    EXPECT_EQ(card_outcome_text(approval), "✅ Sent · #7 Re: Hello • 🔐 Bank: wire 5000 now");
}

TEST_F(TelegramTest, LongTextsAreCutToFitTelegramsLimit)
{
    // A four-byte UTF-8 piece. By this test's own reckoning it counts as two UTF-16 units, the
    // unit the 4096 limit is measured in.
    std::string const grin = "\xF0\x9F\x98\x80";
    auto repeat = [](std::string const& piece, std::size_t times) {
        std::string out;
        for (std::size_t i = 0; i < times; ++i)
            out += piece;
        return out;
    };
    Approval approval;
    approval.id = 42;
    // The header of an approval with no recipient or subject: the first line, then a blank line.
    std::string const head = "📋 Job · #42\n\n";
    std::string const marker(card_cut_marker);

    approval.body = std::string(3500, 'a');
    // A body of 3500 characters is kept whole. One of 3501 is cut back to 3500, and the marker is
    // added.
    EXPECT_EQ(card_text(approval, "Job"), head + std::string(3500, 'a'));
    approval.body = std::string(3501, 'a');
    EXPECT_EQ(card_text(approval, "Job"), head + std::string(3500, 'a') + marker);
    // 3500 characters of two UTF-16 units each would pass 4096: cut further, never inside one.
    approval.body = repeat(grin, 3500);
    auto const emoji_card = card_text(approval, "Job");
    EXPECT_LE(text::utf16_length(emoji_card), 4096u);
    EXPECT_TRUE(emoji_card.ends_with(marker));
    // The body keeps as many whole pieces as fit: 4096 minus the header's and marker's units,
    // halved and rounded down because each piece is two units.
    EXPECT_EQ(emoji_card, head + repeat(grin, (4096 - text::utf16_length(head) - text::utf16_length(marker)) / 2) + marker);

    // Digests cut at another size. "T" and its two line breaks plus 3997 x's is 4000 units and is
    // kept. At 3998, the text is cut to 3987 x's plus "\n…", 3992 units in all.
    EXPECT_EQ(digest_text("T", std::string(3997, 'x')), "T\n\n" + std::string(3997, 'x'));
    EXPECT_EQ(digest_text("T", std::string(3998, 'x')), "T\n\n" + std::string(3987, 'x') + "\n…");
    auto const emoji_digest = digest_text("T", repeat(grin, 3000));
    EXPECT_LE(text::utf16_length(emoji_digest), 4096u);
    EXPECT_TRUE(emoji_digest.ends_with("\n…"));

    approval.error = repeat(grin, 3000);
    // The not-sent reply shortens a long error, ends it with an ellipsis and keeps its fixed tail
    // after it.
    auto const reply = not_sent_text(approval);
    EXPECT_LE(text::utf16_length(reply), 4096u);
    EXPECT_TRUE(reply.ends_with("…\n\nThe buttons still work.")) << reply.substr(reply.size() - 40);

    // Telegram (the fake refuses a text over 4096 units) takes each of them.
    pair_chat();
    // From here the texts go through the fake, which refuses any text over 4096 units. The card's
    // being recorded as message 1 shows its cut fits.
    auto const id = propose("ann@example.com", "Re: Lunch", repeat(grin, 3500));
    EXPECT_EQ(stored(id).notified_json, fmt::format(R"({{"telegram":{{"chat":{},"message":1}}}})", chat));
    // A long digest to the paired chat comes back Delivered, so its cut fits too.
    auto const delivered = testing::run_task(runtime, bot->send_text("Inbox triage", repeat(grin, 3000), "short"));
    ASSERT_TRUE(delivered && !delivered->is_error()) << delivered->error().text;
    EXPECT_EQ(delivered->value(), TextDelivery::Delivered);
    // No warn row means no send was refused.
    EXPECT_TRUE(testing::log_rows(data()).empty());
}

TEST_F(TelegramTest, DigestsGoToThePairedChatOnly)
{
    // With no bot, send_text succeeds with ChannelNotInUse rather than an error, and an unpaired
    // bot gives the same.
    auto const none = testing::run_task(runtime, bot->send_text("T", "text", "short"));
    ASSERT_TRUE(none && !none->is_error());
    EXPECT_EQ(none->value(), TextDelivery::ChannelNotInUse);
    ASSERT_FALSE(set_up(token).is_error());
    auto const unpaired = testing::run_task(runtime, bot->send_text("T", "text", "short"));
    EXPECT_EQ(unpaired->value(), TextDelivery::ChannelNotInUse);
    EXPECT_TRUE(server.calls("sendMessage").empty());
    auto config = load_telegram_config(data()).value().value();
    // telegram_send_message, called directly with an unpaired config, is an error whose text is
    // "not paired".
    auto const not_paired = testing::run_task(runtime, telegram_send_message(*bot, config.config, config.token, "x"));
    ASSERT_TRUE(not_paired && not_paired->is_error());
    EXPECT_EQ(not_paired->error().text, "not paired");

    pair_chat();
    auto const sent = testing::run_task(runtime, bot->send_text("Inbox triage", "3 new mails", "short"));
    EXPECT_EQ(sent->value(), TextDelivery::Delivered);
    auto const calls = server.calls("sendMessage");
    ASSERT_EQ(calls.size(), 1u);
    // A digest is the title, a blank line and the text, with link previews off and no buttons.
    EXPECT_EQ(calls[0].body, (json::Json { { "chat_id", chat }, { "text", "Inbox triage\n\n3 new mails" },
                                 { "disable_web_page_preview", true } }));
    EXPECT_EQ(bot->name(), "telegram");
}

asio::awaitable<void> propose_meanwhile(std::shared_ptr<ApprovalsState> state, std::int64_t run, std::shared_ptr<std::atomic<bool>> done)
{
    // Proposes and announces an approval as a task of its own, ignores the outcome and raises done
    // once the announcement has finished.
    auto proposing = propose_approval(state, ProposalOrigin { "inbox-triage", run, false },
        Proposal { "email", "See you at noon.", "ann@example.com", "Re: Lunch", std::nullopt, nullptr, ProposalAsk::ByTrust });
    auto outcome = co_await std::move(proposing);
    (void)outcome;
    done->store(true);
}

// A decision made while an approval is still being announced reaches its card.
class DecidedWhileAnnounced : public TelegramTest {
protected:
    // Starts announcing a new approval; answers its id once the row is there.
    std::int64_t announce_in_background()
    {
        // The proposal runs on the runtime while the test goes on. The row exists before
        // announcing ends, which is what lets a decision arrive meanwhile.
        spawn(runtime, "proposing", propose_meanwhile(state, triage_run, announced));
        EXPECT_TRUE(testing::wait_until([&] { return count("SELECT count(*) FROM approvals") == 1; }));
        // The only row's id, taken as the largest id.
        return count("SELECT max(id) FROM approvals");
    }

    std::shared_ptr<std::atomic<bool>> announced = std::make_shared<std::atomic<bool>>(false);
    // Holds a scripted reply until release is called, which keeps the announcement unfinished.
    testing::ReplyGate gate;
};

// Skipped in the window while Telegram has not yet taken the card: the card, once taken, is
// brought up to date at once.
TEST_F(DecidedWhileAnnounced, ASkipBeforeTelegramTookTheCard)
{
    pair_chat();
    // The held answer gives message id 41. This differs from the fake's own numbering, so the
    // later edit shows the answered id was stored.
    json::Json const card { { "ok", true }, { "result", { { "message_id", 41 }, { "chat", { { "id", chat } } } } } };
    server.script("sendMessage", gate.held({ 200, { { "Content-Type", "application/json" } }, json::dump(card) }));
    auto const id = announce_in_background();
    ASSERT_TRUE(testing::wait_until([&] { return server.calls("sendMessage").size() == 1; }));

    // Skipped while sendMessage is held, before any Telegram reference is stored, so this
    // decision's own update has no card to edit.
    auto const skipped = decide(id, DecideAction::Skip);
    ASSERT_FALSE(skipped.is_error()) << skipped.error().text;
    gate.release();
    ASSERT_TRUE(testing::wait_until([&] { return announced->load(); }));
    // Once the held answer lands and message 41 is stored, the card is edited at once to its
    // outcome.
    ASSERT_TRUE(testing::wait_until([&] { return server.calls("editMessageText").size() == 1; }))
        << "the card kept its buttons";
    EXPECT_EQ(server.calls("editMessageText")[0].body,
        (json::Json { { "chat_id", chat }, { "message_id", 41 }, { "text", fmt::format("⏭ Skipped · #{} Re: Lunch", id) } }));
    EXPECT_EQ(stored(id).notified_json, fmt::format(R"({{"telegram":{{"chat":{},"message":41}}}})", chat));
    EXPECT_TRUE(testing::log_rows(data()).empty());
}

// Approved on the card while ntfy still takes its push: Telegram's reference is already stored,
// so the decision's own update reaches the card.
TEST_F(DecidedWhileAnnounced, AnApprovalOnTheCardWhileNtfyIsSlow)
{
    pair_chat();
    testing::FakeNtfyServer ntfy;
    // A second notifier whose held push keeps the announcement going after Telegram has taken its
    // card.
    register_notifier(*state, std::make_shared<NtfyNotifier>(runtime, state->data));
    ASSERT_FALSE(ntfy_setup(data(), ntfy.base_url(), "welkinor-slow-topic-123456").is_error());
    ntfy.script(gate.held({ 200, { { "Content-Type", "application/json" } }, "{}" }));
    auto const id = announce_in_background();
    // The push has reached the fake, so Telegram already took its card as message 1 and its
    // reference is stored.
    ASSERT_TRUE(testing::wait_until([&] { return ntfy.requests().size() == 1; }));

    // Approved from the phone while the push is held. The recording sender succeeds, so the status
    // is sent at once.
    auto const approved = decide(id, DecideAction::Approve, "phone");
    ASSERT_FALSE(approved.is_error()) << approved.error().text;
    EXPECT_EQ(approved->status, "sent");
    ASSERT_TRUE(testing::wait_until([&] { return server.calls("editMessageText").size() == 1; }))
        << "the card kept its buttons";
    EXPECT_EQ(server.calls("editMessageText")[0].body,
        (json::Json { { "chat_id", chat }, { "message_id", 1 }, { "text", fmt::format("✅ Sent · #{} Re: Lunch", id) } }));
    // The announcement is still waiting on ntfy.
    EXPECT_FALSE(announced->load());

    gate.release();
    ASSERT_TRUE(testing::wait_until([&] { return announced->load(); }));
    // Once it ends, both channels are recorded: ntfy as true, Telegram by chat and message.
    EXPECT_EQ(stored(id).notified_json, fmt::format(R"({{"ntfy":true,"telegram":{{"chat":{},"message":1}}}})", chat));
    // Finishing the announcement adds no second edit of the card.
    EXPECT_EQ(server.calls("editMessageText").size(), 1u);
}

}
}
