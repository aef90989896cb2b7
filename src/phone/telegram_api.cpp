/*
 * Calls the Telegram Bot API. telegram_api builds a POST of the JSON body to the base address plus
 * "/bot<token>/<method>" and awaits an HttpClient on the bot's runtime. It then maps a transport
 * failure, or the parsed answer via read_answer, to the "result" value or a failure text with the
 * token blanked out. telegram_send_message fills a sendMessage body for the paired chat and goes
 * through telegram_api with the general time limit.
 */
#include "phone/telegram_api.h"

#include <fmt/format.h>

#include "core/http_client.h"
#include "core/text.h"

namespace welkinor {

namespace {

// The failure of an answer that does not say "ok": true.
std::string refusal_text(int status, std::string reason)
{
    // 401 and 404 both give the fixed token text, whatever description Telegram sent.
    if (status == 401 || status == 404)
        return std::string(telegram_refused_token_text);
    if (status == 409)
        return fmt::format("Another program is reading this bot's messages ({}). Use a bot only Welkinor uses.", reason);
    return fmt::format("Telegram said: {}", reason);
}

Result<json::Json> read_answer(HttpResponse const& response)
{
    auto parsed = json::parse(response.body);
    if (parsed.is_error())
        return Error::format("Telegram answered HTTP {} with something unreadable", response.status);
    auto const& answer = parsed.value();
    if (answer.is_object()) {
        auto const ok = answer.find("ok");
        // Only a JSON boolean true counts, whatever the HTTP status. A 200 whose "ok" is 1 or
        // "true" goes down the refusal path.
        if (ok != answer.end() && ok->is_boolean() && ok->get<bool>()) {
            auto const result = answer.find("result");
            // A success without "result" gives null, not an error.
            return result == answer.end() ? json::Json(nullptr) : *result;
        }
    }
    // This default reason is kept when the answer is not an object or its description is missing
    // or not a string.
    std::string reason = "no reason given";
    if (answer.is_object()) {
        auto const description = answer.find("description");
        if (description != answer.end() && description->is_string())
            reason = description->get<std::string>();
    }
    // For example, status 409 with description "Conflict" gives the another-program text with
    // "Conflict" in parentheses.
    return Error { refusal_text(response.status, std::move(reason)) };
}

}

asio::awaitable<Result<json::Json>> telegram_api(TelegramNotifier const& bot, std::chrono::milliseconds limit,
    json::Json body, TelegramConfig config, std::string token, std::string method)
{
    // config is a by-value coroutine parameter living in the frame, so this reference stays valid
    // across the await below.
    auto const& base = config.api_base ? *config.api_base : bot.default_api_base();
    HttpRequest request;
    request.method = HttpMethod::Post;
    request.url = fmt::format("{}/bot{}/{}", base, token, method);
    request.headers.push_back({ "Content-Type", "application/json" });
    request.body = json::dump(body);
    request.time_limit = limit;
    request.answer_limit = telegram_answer_limit;
    HttpClient client(bot.runtime());
    auto sending = client.send(std::move(request));
    auto const outcome = co_await std::move(sending);

    Result<json::Json> answer = json::Json(nullptr);
    if (auto const* failure = std::get_if<HttpFailure>(&outcome)) {
        // A timeout gets the fixed text; any other transport failure quotes the client's own text.
        answer = failure->kind == HttpFailureKind::TimedOut
            ? Error { std::string(telegram_timed_out_text) }
            : Error::format("could not reach Telegram: {}", failure->text);
    } else {
        answer = read_answer(std::get<HttpResponse>(outcome));
    }
    // The client keeps the address out of its texts, but a peer may quote the address it was
    // asked at in its description.
    if (answer.is_error()) {
        // The text is copied out so the token can be blanked in place before it is returned as a
        // fresh Error.
        auto text = answer.error().text;
        text::blank_out(text, token);
        co_return Error { std::move(text) };
    }
    co_return answer;
}

asio::awaitable<Result<json::Json>> telegram_send_message(TelegramNotifier const& bot, TelegramConfig config,
    std::string token, std::string text, std::optional<json::Json> reply_markup)
{
    // Without a paired chat no request is made at all.
    if (!config.chat_id)
        co_return Error { std::string(telegram_not_paired_text) };
    json::Json body = json::Json::object();
    body["chat_id"] = *config.chat_id;
    body["text"] = std::move(text);
    body["disable_web_page_preview"] = true;
    if (reply_markup)
        body["reply_markup"] = std::move(*reply_markup);
    auto calling = telegram_api(bot, telegram_time_limit, std::move(body), std::move(config), std::move(token), "sendMessage");
    auto answer = co_await std::move(calling);
    co_return answer;
}

}
