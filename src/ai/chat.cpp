#include "ai/chat.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "ai/anthropic_wire.h"
#include "ai/openai_wire.h"
#include "data/settings.h"

namespace welkinor {

namespace {

constexpr std::string_view insert_usage_sql = "INSERT INTO ai_usage(job_id, provider, model, in_tokens, out_tokens, cost_usd)\n"
                                              "             VALUES (?1, ?2, ?3, ?4, ?5, ?6)";

// One attempt: a fresh client, one request in the connection's format, the answer read.
asio::awaitable<AiResult<ChatResponse>> chat_attempt(AiNetwork const& network, ResolvedAi const& ai,
    ChatRequest const& request)
{
    auto const client = build_ai_http_client(network, ai.timeout);
    auto http = ai.wire == AiWire::Anthropic ? anthropic_chat_request(ai, request) : openai_chat_request(ai, request);
    auto exchange = exchange_with_provider(client, std::move(http), ai.key);
    auto answered = co_await std::move(exchange);
    if (answered.is_error())
        co_return answered.release_error();

    auto parsed = json::parse(answered->body);
    if (parsed.is_error())
        co_return ai_error::BadAnswer { fmt::format("not JSON: {}", parsed.error().text) };
    // An answer without text is read too: it is metered before it is judged.
    if (ai.wire == AiWire::Anthropic)
        co_return read_anthropic_answer(parsed.value(), request);
    co_return read_openai_answer(parsed.value(), request);
}

std::optional<Price> stored_price(DataState& data, std::string_view preset, std::string_view model)
{
    auto const key = fmt::format("price.{}.{}", preset, model);
    auto stored = data.db.with([&](Database& database) { return get_setting(database, key); });
    // A price that cannot be read only leaves the call unpriced.
    if (stored.is_error() || !stored.value())
        return std::nullopt;
    return read_price(*stored.value());
}

// Runs on the blocking pool as one piece: once it has started, a cancelled caller no longer
// stops the usage row from being written.
struct UsageRecord {
    std::string job_id;
    std::string preset;
    bool local { false };
    std::string requested_model;
    ChatResponse response;
};

Result<std::optional<double>> price_and_record(DataState& data, UsageRecord const& usage)
{
    auto const& response = usage.response;
    // The price of what was asked for: providers often answer with a longer, dated model id.
    auto const cost = chat_cost(response, usage.local, stored_price(data, usage.preset, usage.requested_model));
    // A usage row answers nobody: it reaches the disk with the next commit that must (a run's
    // records, its end), and a program killed meanwhile still finds it in the file.
    TRY(data.db.with([&](Database& database) {
        return database.transaction(
            [&] {
                return database.execute(insert_usage_sql, usage.job_id, usage.preset, response.model,
                    stored_token_count(response.in_tokens), stored_token_count(response.out_tokens), cost);
            },
            Durability::WithNextFlush);
    }));
    return cost;
}

}

ChatRequest new_chat_request(std::string model, std::optional<std::string> system, std::string user_text,
    std::uint32_t max_tokens)
{
    return ChatRequest {
        .model = std::move(model),
        .messages = { ChatMessage { "user", std::move(user_text) } },
        .system = std::move(system),
        .max_tokens = max_tokens,
    };
}

std::uint32_t chat_token_limit(ChatRequest const& request, std::string_view preset)
{
    if (preset != "gemini")
        return request.max_tokens;
    std::string_view model = request.model;
    while (model.starts_with("models/"))
        model.remove_prefix(7);
    if (!model.starts_with("gemini-3"))
        return request.max_tokens;
    // Unsigned addition wraps, as the limit's type does everywhere else.
    return request.max_tokens + 2048u;
}

std::optional<Price> read_price(std::string_view text)
{
    auto document = json::parse_record(text);
    if (document.is_error())
        return std::nullopt;
    Price price;
    json::Record record = document.value().record();
    record.field("input", price.input).field("output", price.output);
    if (record.read("struct Price").is_error())
        return std::nullopt;
    return price;
}

std::optional<double> chat_cost(ChatResponse const& response, bool local, std::optional<Price> price)
{
    if (auto const reported = response.reported_cost_usd; reported && std::isfinite(*reported) && *reported >= 0)
        return reported;
    if (local)
        return 0.0;
    if (price) {
        auto const cost = (price->input * static_cast<double>(response.in_tokens)
                              + price->output * static_cast<double>(response.out_tokens))
            / 1'000'000.0;
        if (std::isfinite(cost))
            return cost;
    }
    return std::nullopt;
}

std::int64_t stored_token_count(std::uint64_t tokens)
{
    constexpr auto largest = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    return static_cast<std::int64_t>(std::min(tokens, largest));
}

AiError no_text_error(ChatResponse const& response)
{
    return ai_error::BadAnswer { response.no_text.value_or("the model returned no text"), ai_error::BadAnswerKind::NoText };
}

AiResult<ChatResponse> refuse_no_text(AiResult<ChatResponse> read)
{
    if (!read.is_error() && read->no_text)
        return no_text_error(read.value());
    return read;
}

asio::awaitable<AiResult<ChatAnswer>> chat_completion(AiNetwork network, std::chrono::nanoseconds initial_backoff,
    std::shared_ptr<DataState> data, ResolvedAi ai, ChatRequest request, std::string job_id)
{
    auto calling = chat_answer(std::move(network), initial_backoff, std::move(data), std::move(ai), std::move(request),
        std::move(job_id));
    auto answer = co_await std::move(calling);
    if (!answer.is_error() && answer->response.no_text)
        co_return no_text_error(answer->response);
    co_return answer;
}

asio::awaitable<AiResult<ChatAnswer>> chat_answer(AiNetwork network, std::chrono::nanoseconds initial_backoff,
    std::shared_ptr<DataState> data, ResolvedAi ai, ChatRequest request, std::string job_id)
{
    auto const start = std::chrono::steady_clock::now();
    auto wait = initial_backoff;
    std::optional<ChatResponse> response;
    for (int attempt = 1;; ++attempt) {
        auto attempting = chat_attempt(network, ai, request);
        auto outcome = co_await std::move(attempting);
        if (!outcome.is_error()) {
            response = outcome.release_value();
            break;
        }
        auto const* transport = std::get_if<ai_error::Transport>(&outcome.error().value);
        if (!transport || attempt == chat_attempts)
            co_return outcome.release_error();
        auto const delay = transport->retry_after.value_or(wait);
        // A provider that asks for a long pause gets it without us: the caller sees why.
        if (delay > chat_longest_wait)
            co_return outcome.release_error();
        auto sleeping = network.sleep(delay);
        co_await std::move(sleeping);
        wait *= 2;
    }

    // Only what the row needs crosses to the blocking pool; the key stays here.
    auto recording = run_blocking(network.runtime,
        [data, usage = UsageRecord { job_id, ai.preset, ai.local, request.model, *response }] {
            return price_and_record(*data, usage);
        });
    auto cost = co_await std::move(recording);
    if (cost.is_error())
        co_return ai_error::OtherError { cost.release_error().text };

    auto const elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    // An answer without text is an empty one, white space and all.
    if (response->no_text)
        response->text.clear();
    co_return ChatAnswer {
        .response = std::move(*response),
        .cost_usd = cost.value(),
        .ms = static_cast<std::uint64_t>(elapsed.count()),
    };
}

}
