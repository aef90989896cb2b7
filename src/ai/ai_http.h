#pragma once

// What an AI operation reaches of the running program to talk to a provider: the runtime whose
// HTTP engine carries its requests and the timer it waits on between attempts. Each operation
// builds its own client from it; nothing of a connection is kept between operations.

#include <chrono>
#include <functional>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "ai/ai_error.h"
#include "core/http_client.h"
#include "core/json.h"
#include "core/runtime.h"

namespace welkinor {

inline constexpr std::string_view ai_user_agent = "Welkinor/0.1.0";

// The largest answers taken from a provider. A chat answer is bounded by its token limit (a few
// hundred kilobytes even for the longest drafts); a model list of a large gateway names a few
// thousand models with their descriptions.
inline constexpr std::size_t ai_chat_answer_limit = 4 * 1024 * 1024;
inline constexpr std::size_t ai_model_list_answer_limit = 16 * 1024 * 1024;

// Waits the given time; cancelling the awaiting task ends the wait.
using AiSleeper = std::function<asio::awaitable<void>(std::chrono::nanoseconds)>;
asio::awaitable<void> sleep_on_timer(std::chrono::nanoseconds delay);

struct AiNetwork {
    Runtime& runtime;
    // Test binaries only: trust anchors of a local HTTPS provider.
    HttpClientOptions http {};
    // Tests record the waits instead of taking them.
    AiSleeper sleep = sleep_on_timer;
};

// Sends every request with one total time limit and the application's User-Agent (after the
// request's own headers).
class AiHttpClient {
public:
    AiHttpClient(Runtime& runtime, std::chrono::milliseconds time_limit, HttpClientOptions options = {});

    asio::awaitable<HttpOutcome> send(HttpRequest request) const;

private:
    HttpClient m_client;
    std::chrono::milliseconds m_time_limit;
};

// The body written compactly with its keys in byte order, announced as JSON after the request's
// own headers.
HttpRequest with_json_body(HttpRequest request, json::Json const& body);

AiHttpClient build_ai_http_client(AiNetwork const& network, std::chrono::milliseconds time_limit);

// One request to a provider. A success status gives the answer with its body as valid UTF-8
// (ill-formed bytes replaced); anything else gives the AiError it means. A `key` found in the
// provider's error text is blanked out before it reaches the error.
asio::awaitable<AiResult<HttpResponse>> exchange_with_provider(
    AiHttpClient const& client, HttpRequest request, std::optional<std::string> key);

}
