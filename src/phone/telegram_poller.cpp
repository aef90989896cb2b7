#include "phone/telegram_poller.h"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "approvals/approval.h"
#include "approvals/approval_decision.h"
#include "phone/telegram_api.h"
#include "phone/telegram_card_reference.h"
#include "phone/telegram_cards.h"
#include "phone/telegram_config.h"
#include "phone/telegram_pairing.h"
#include "phone/telegram_replies.h"
#include "phone/telegram_updates.h"

namespace welkinor {

namespace {

struct Poller {
    std::shared_ptr<TelegramNotifier> bot;
    std::shared_ptr<ApprovalsState> approvals;
    TelegramPollerOptions options;
};

// A reply in the paired chat. It is a courtesy: a failure neither stops the batch nor counts as
// the bot's error.
asio::awaitable<void> reply(Poller const& poller, LoadedTelegram const& working, std::string text)
{
    auto sending = telegram_send_message(*poller.bot, working.config, working.token, std::move(text));
    (void)co_await std::move(sending);
}

// Pairing first: the code may come from any chat. Then only the paired chat is listened to, and
// its message is the text an Edit asked for, or gets the hint.
asio::awaitable<void> handle_message(Poller const& poller, LoadedTelegram& working, ChatMessage message)
{
    auto& config = working.config;
    if (config.pairing_code && message.chat) {
        auto const outcome = pairing_step(PairingState { config.pairing_code,
                                              pairing_open(config.pairing_until, poller.bot->now()), config.chat_id,
                                              config.pairing_misses },
            *message.chat, message.text);
        switch (outcome.step) {
        case PairingStep::Paired:
            config.chat_id = *message.chat;
            config.pairing_code.reset();
            config.pairing_until.reset();
            co_await reply(poller, working, std::string(telegram_paired_reply));
            co_return;
        case PairingStep::Closed:
            config.pairing_code.reset();
            config.pairing_until.reset();
            config.pairing_notice = std::string(pairing_closed_notice);
            config.pairing_misses = outcome.misses;
            break;
        case PairingStep::Missed:
            config.pairing_misses = outcome.misses;
            break;
        case PairingStep::Untouched:
            break;
        }
    }
    // Strangers get no answer at all: the bot does not confirm it is there.
    if (!message.chat || config.chat_id != message.chat)
        co_return;

    auto const pending = std::exchange(config.pending_edit, std::nullopt);
    if (!pending) {
        co_await reply(poller, working, std::string(telegram_use_buttons_reply));
        co_return;
    }
    auto edited = edit_approval_body(*poller.approvals->data, *pending, message.text);
    if (edited.is_error()) {
        co_await reply(poller, working, telegram_edit_failed(*pending, edited.error().text));
        co_return;
    }
    // The chat sees the new text with fresh buttons. The first card stays the one the decision's
    // outcome replaces; this one is recorded beside it so that its buttons count as well, unless
    // the approval's number passed to another approval while it was being sent.
    auto approval = edited.release_value();
    auto const id = approval.id;
    auto const notified = approval.notified_json;
    auto job_name = job_display_name(*poller.approvals, approval.job_id);
    auto sending = send_approval_card(*poller.bot, config, working.token, std::move(approval), std::move(job_name));
    auto const sent = co_await std::move(sending);
    if (sent.is_error())
        co_return;
    if (auto const card = telegram_card_of(sent.value()))
        (void)record_resent_card(*poller.approvals->data, id, notified, *card);
}

// Whether the press is on one of the approval's own cards: numbers start again at 1 after the data
// is deleted, so an old card in the same chat can carry the number of a newer approval.
Result<bool> on_own_card(DataState& data, ButtonPress const& press, std::int64_t approval_id)
{
    if (!press.chat || !press.message)
        return false;
    auto const approval = TRY(data.db.with([&](Database& db) { return select_approval_by_id(db, approval_id); }));
    if (!approval)
        return false;
    auto const cards = read_telegram_cards(approval->notified_json);
    return cards && cards->holds(TelegramCard { *press.chat, *press.message });
}

// Approve, Edit or Skip in the paired chat; answers what the press shows.
asio::awaitable<std::string> press_button(
    Poller const& poller, LoadedTelegram& working, ButtonPress press, ButtonData button)
{
    auto& config = working.config;
    auto const own = on_own_card(*poller.approvals->data, press, button.approval_id);
    // Any press but a counting Edit gives up an edit in waiting, so a later message is not taken
    // as text.
    auto const edits = button.action == ButtonAction::Edit && !own.is_error() && own.value();
    if (!edits)
        config.pending_edit.reset();
    if (own.is_error())
        co_return own.error().text;
    if (!own.value())
        co_return std::string(telegram_out_of_date_answer);

    if (edits) {
        config.pending_edit = button.approval_id;
        co_await reply(poller, working, telegram_edit_prompt(button.approval_id));
        co_return std::string(telegram_waiting_answer);
    }
    auto const approve = button.action == ButtonAction::Approve;
    auto deciding = decide_approval(
        poller.approvals, button.approval_id, approve ? DecideAction::Approve : DecideAction::Skip, "phone");
    auto decided = co_await std::move(deciding);
    if (decided.is_error())
        co_return decided.error().text;
    co_return std::string(approve ? telegram_sent_answer : telegram_skipped_answer);
}

// Buttons count only in the paired chat; anywhere else a press gets no decision and no answer.
asio::awaitable<void> handle_button(Poller const& poller, LoadedTelegram& working, ButtonPress press)
{
    auto& config = working.config;
    if (!press.chat || config.chat_id != press.chat)
        co_return;
    auto const button = read_button_data(press.data);
    if (!button)
        co_return;
    if (button->action == ButtonAction::Other) {
        // No card carries another letter: no decision and no answer, but an edit in waiting is
        // given up like at any other button.
        config.pending_edit.reset();
        co_return;
    }

    auto pressing = press_button(poller, working, press, *button);
    auto const answer = co_await std::move(pressing);
    json::Json body = json::Json::object();
    body["callback_query_id"] = press.query_id;
    body["text"] = telegram_button_answer(answer);
    auto answering = telegram_api(
        *poller.bot, telegram_answer_time_limit, std::move(body), config, working.token, "answerCallbackQuery");
    (void)co_await std::move(answering);
}

// One pass: poll once and handle what came. An error is the bot's new last error.
asio::awaitable<Result<void>> poll_once(Poller const& poller)
{
    auto& data = poller.bot->data();
    auto const first = CO_TRY(load_telegram_config(data));
    // An unpaired bot is polled only while a code is open.
    if (!first || (!first->config.chat_id && !pairing_open(first->config.pairing_until, poller.bot->now())))
        co_return ok();

    json::Json body = json::Json::object();
    body["offset"] = first->config.offset;
    body["timeout"] = poller.options.long_poll.count();
    body["allowed_updates"] = json::Json::array({ "message", "callback_query" });
    auto polling = telegram_api(
        *poller.bot, poller.options.long_poll_limit, std::move(body), first->config, first->token, "getUpdates");
    auto polled = co_await std::move(polling);
    auto const updates = CO_TRY(std::move(polled));
    if (!updates.is_array() || updates.empty())
        co_return ok();

    // Commands may have changed the configuration during the poll: a new code, a disconnect.
    auto reloaded = CO_TRY(load_telegram_config(data));
    if (!reloaded)
        co_return ok();
    // Another bot or another connection took over meanwhile: these updates were the old one's, and
    // neither they nor their offset belong to the new one.
    if (reloaded->connection() != first->connection() || reloaded->token != first->token)
        co_return ok();
    auto working = std::move(*reloaded);
    working.config.offset = std::max(working.config.offset, first->config.offset);

    for (auto const& element : updates) {
        auto update = read_update(element);
        working.config.offset = offset_after(working.config.offset, update);
        if (auto* message = std::get_if<ChatMessage>(&update.content))
            co_await handle_message(poller, working, std::move(*message));
        else if (auto* press = std::get_if<ButtonPress>(&update.content))
            co_await handle_button(poller, working, std::move(*press));
        // Saved after each update: when a save fails, the rest of the batch comes again later.
        // Saved only into the connection the batch was read for: one removed meanwhile takes
        // neither this update's pairing nor the offset, and the rest of the batch is dropped
        // with it.
        auto const saved = CO_TRY(save_telegram_config(data, working.connection(), working.config));
        if (saved == WriteBack::ConnectionGone)
            co_return ok();
    }
    co_return ok();
}

// While a chat is paired or a code shows, the long poll itself paces the loop.
bool polls_at_once(TelegramNotifier const& bot)
{
    auto const loaded = load_telegram_config(bot.data());
    if (loaded.is_error() || !loaded.value())
        return false;
    auto const& config = loaded.value()->config;
    return config.chat_id || (config.pairing_code && pairing_open(config.pairing_until, bot.now()));
}

asio::awaitable<void> wait(std::chrono::milliseconds duration)
{
    asio::steady_timer timer(co_await asio::this_coro::executor, duration);
    co_await timer.async_wait(asio::use_awaitable);
}

}

asio::awaitable<void> telegram_poller(
    std::shared_ptr<TelegramNotifier> bot, std::shared_ptr<ApprovalsState> approvals, TelegramPollerOptions options)
{
    Poller const poller { std::move(bot), std::move(approvals), options };
    for (;;) {
        auto passing = poll_once(poller);
        auto const passed = co_await std::move(passing);
        if (passed.is_error()) {
            poller.bot->set_last_error(passed.error().text);
            co_await wait(poller.options.error_wait);
            continue;
        }
        poller.bot->set_last_error(std::nullopt);
        if (!polls_at_once(*poller.bot))
            co_await wait(poller.options.idle_wait);
    }
}

TaskHandle start_telegram_poller(Runtime& runtime, std::shared_ptr<TelegramNotifier> bot,
    std::shared_ptr<ApprovalsState> approvals, TelegramPollerOptions options)
{
    auto task = telegram_poller(std::move(bot), std::move(approvals), options);
    return spawn_cancellable(runtime, "telegram poller", std::move(task));
}

}
