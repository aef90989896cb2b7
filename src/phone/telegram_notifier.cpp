#include "phone/telegram_notifier.h"

#include "phone/telegram_api.h"
#include "phone/telegram_card_reference.h"
#include "phone/telegram_cards.h"
#include "phone/telegram_config.h"

namespace welkinor {

TelegramNotifier::TelegramNotifier(Runtime& runtime, std::shared_ptr<DataState> data, std::string default_api_base,
    std::shared_ptr<time::Clock const> clock)
    : m_runtime(runtime)
    , m_data(std::move(data))
    , m_default_api_base(std::move(default_api_base))
    , m_clock(std::move(clock))
{
}

std::optional<std::string> TelegramNotifier::last_error() const
{
    std::scoped_lock lock(m_last_error_mutex);
    return m_last_error;
}

void TelegramNotifier::set_last_error(std::optional<std::string> text)
{
    std::scoped_lock lock(m_last_error_mutex);
    m_last_error = std::move(text);
}

std::string_view TelegramNotifier::name() const { return telegram_connection_kind; }

asio::awaitable<Result<std::optional<json::Json>>> TelegramNotifier::notify_approval(
    Approval approval, std::string job_name)
{
    auto loaded = CO_TRY(load_telegram_config(*m_data));
    if (!loaded || !loaded->config.chat_id)
        co_return std::optional<json::Json>();
    auto sending = send_approval_card(
        *this, std::move(loaded->config), std::move(loaded->token), std::move(approval), std::move(job_name));
    auto answer = co_await std::move(sending);
    auto reference = CO_TRY(std::move(answer));
    co_return std::optional<json::Json>(std::move(reference));
}

asio::awaitable<Result<void>> TelegramNotifier::update_card(Approval approval)
{
    auto loaded = CO_TRY(load_telegram_config(*m_data));
    if (!loaded)
        co_return ok();
    // The stored reference says where the card is, whether a chat is paired now or not.
    auto const cards = read_telegram_cards(approval.notified_json);
    if (!cards)
        co_return ok();
    // The first card takes the outcome. A card sent again after an edit keeps its buttons; a press
    // on it then gets the approval queue's refusal.
    auto const& card = cards->first;
    json::Json body = json::Json::object();
    body["chat_id"] = card.chat;
    std::string method;
    if (auto const outcome = card_outcome_text(approval)) {
        // Without reply markup the buttons go.
        method = "editMessageText";
        body["message_id"] = card.message;
        body["text"] = *outcome;
    } else if (approval.status == approval_pending) {
        // Back to waiting after a failed send: the card keeps its buttons, a reply says why.
        method = "sendMessage";
        body["text"] = not_sent_text(approval);
        body["reply_to_message_id"] = card.message;
    } else {
        co_return ok();
    }
    auto calling = telegram_api(
        *this, telegram_time_limit, std::move(body), std::move(loaded->config), std::move(loaded->token), method);
    auto answer = co_await std::move(calling);
    CO_TRY(std::move(answer));
    co_return ok();
}

asio::awaitable<Result<TextDelivery>> TelegramNotifier::send_text(std::string title, std::string text, std::string)
{
    auto loaded = CO_TRY(load_telegram_config(*m_data));
    if (!loaded || !loaded->config.chat_id)
        co_return TextDelivery::ChannelNotInUse;
    auto sending
        = telegram_send_message(*this, std::move(loaded->config), std::move(loaded->token), digest_text(title, text));
    auto answer = co_await std::move(sending);
    CO_TRY(std::move(answer));
    co_return TextDelivery::Delivered;
}

}
