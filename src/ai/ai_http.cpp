/*
 * Sends AI provider requests and turns replies into AiResult. AiHttpClient wraps an HttpClient and
 * stamps every request with the operation's time limit and a User-Agent. exchange_with_provider
 * sends through that client and maps the outcome: a transport failure, a success status or an
 * error status each become their own result. sleep_on_timer is the default wait between attempts.
 */
#include "ai/ai_http.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "ai/provider_error.h"
#include "core/text.h"

namespace welkinor {

asio::awaitable<void> sleep_on_timer(std::chrono::nanoseconds delay)
{
    // The timer runs on the awaiting coroutine's own executor, so cancelling that task also ends
    // the wait.
    asio::steady_timer timer(co_await asio::this_coro::executor, delay);
    co_await timer.async_wait(asio::use_awaitable);
}

AiHttpClient::AiHttpClient(Runtime& runtime, std::chrono::milliseconds time_limit, HttpClientOptions options)
    : m_client(runtime, std::move(options))
    , m_time_limit(time_limit)
{
}

asio::awaitable<HttpOutcome> AiHttpClient::send(HttpRequest request) const
{
    // Overwrites any time limit the caller set on the request.
    request.time_limit = m_time_limit;
    // Appended last, so it comes after the caller's headers.
    request.headers.push_back({ "User-Agent", std::string(ai_user_agent) });
    auto sending = m_client.send(std::move(request));
    HttpOutcome outcome = co_await std::move(sending);
    co_return outcome;
}

HttpRequest with_json_body(HttpRequest request, json::Json const& body)
{
    request.headers.push_back({ "Content-Type", "application/json" });
    request.body = json::dump(body);
    return request;
}

AiHttpClient build_ai_http_client(AiNetwork const& network, std::chrono::milliseconds time_limit)
{
    return AiHttpClient(network.runtime, time_limit, network.http);
}

asio::awaitable<AiResult<HttpResponse>> exchange_with_provider(
    AiHttpClient const& client, HttpRequest request, std::optional<std::string> key)
{
    auto sending = client.send(std::move(request));
    HttpOutcome outcome = co_await std::move(sending);
    if (auto const* failure = std::get_if<HttpFailure>(&outcome))
        co_return transport_error_detail(*failure);

    auto response = std::get<HttpResponse>(std::move(outcome));
    // The body is made valid UTF-8 before any branch, so error text built from it is valid too.
    response.body = text::to_valid_utf8(response.body);
    // Any status from 200 through 299 counts as success, 204 included.
    if (response.status >= 200 && response.status <= 299)
        co_return response;

    // Retry-After is read before the body is altered.
    auto const retry_after = parse_retry_after(response);
    // Blanks the key out of the body so it never reaches the error text the person sees.
    if (key)
        text::blank_out(response.body, *key);
    co_return provider_http_error(static_cast<std::uint16_t>(response.status), retry_after, response.body);
}

}
