/*
 * Backs the two connection commands: listing a connection's models and sending it a test question.
 * Both first resolve the connection on the blocking pool, then build a client with the
 * connection's timeout and exchange a request with the provider. list_ai_models picks the request
 * shape by wire format and reduces the answer's "data" array to model ids. test_ai_connection
 * checks the model id and hands a fixed question to chat_completion, so a test is retried and
 * metered like any other call. ai_models and ai_test adapt these results to the command layer's
 * Result and JSON reply.
 */
#include "ai/connection_check.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "ai/ai_http.h"
#include "ai/ai_inputs.h"
#include "ai/anthropic_wire.h"
#include "ai/openai_wire.h"

namespace welkinor {

namespace {

// Reading the connection touches the database and the credential store: off the task pool.
asio::awaitable<AiResult<ResolvedAi>> resolve_off_the_task_pool(
    Runtime& runtime, std::shared_ptr<DataState> data, std::int64_t connection_id)
{
    // The lambda holds its own copy of the shared_ptr, so the DataState stays alive for as long as
    // the blocking task holds the lambda.
    auto resolving = run_blocking(runtime, [data, connection_id] { return resolve_ai_connection(*data, connection_id); });
    auto resolved = co_await std::move(resolving);
    co_return resolved;
}

HttpRequest model_list_request(ResolvedAi const& ai)
{
    HttpRequest http;
    http.method = HttpMethod::Get;
    http.answer_limit = ai_model_list_answer_limit;
    if (ai.wire == AiWire::Anthropic) {
        // Only the first page is read.
        http.url = fmt::format("{}/models?limit=100", ai.base_url);
        anthropic_headers(http, ai);
    } else {
        http.url = fmt::format("{}/models", ai.base_url);
        add_bearer_header(http, ai);
    }
    return http;
}

json::OrderedJson cost_reply(std::optional<double> usd)
{
    // Absent and non-finite amounts both become JSON null, since JSON has no NaN or infinity.
    if (!usd || !std::isfinite(*usd))
        return nullptr;
    return *usd;
}

}

std::vector<std::string> model_ids(AiWire wire, json::Json const& answer)
{
    std::vector<std::string> ids;
    // An answer that is not an object, or that has no "data" array, gives an empty list rather
    // than an error; entries that are not objects or have no text "id" are skipped.
    if (!answer.is_object())
        return ids;
    auto const data = answer.find("data");
    if (data == answer.end() || !data->is_array())
        return ids;
    for (auto const& entry : *data) {
        if (!entry.is_object())
            continue;
        auto const id = entry.find("id");
        if (id != entry.end() && id->is_string())
            ids.push_back(id->get<std::string>());
    }
    // For the messages format the ids keep the provider's order and any duplicates.
    if (wire == AiWire::Anthropic)
        return ids;

    // Other formats may prefix ids with one or more "models/" segments (7 characters each):
    // "models/models/x" becomes "x". Sorting and unique then drop repeats, so "models/a" and "a"
    // leave a single "a".
    for (auto& id : ids) {
        std::string_view rest = id;
        while (rest.starts_with("models/"))
            rest.remove_prefix(7);
        id = std::string(rest);
    }
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    return ids;
}

asio::awaitable<AiResult<std::vector<std::string>>> list_ai_models(
    AiNetwork network, std::shared_ptr<DataState> data, std::int64_t connection_id)
{
    auto resolving = resolve_off_the_task_pool(network.runtime, data, connection_id);
    auto resolved = co_await std::move(resolving);
    if (resolved.is_error())
        co_return resolved.release_error();
    auto const& ai = resolved.value();

    auto const client = build_ai_http_client(network, ai.timeout);
    auto exchange = exchange_with_provider(client, model_list_request(ai), ai.key);
    auto answered = co_await std::move(exchange);
    if (answered.is_error())
        co_return answered.release_error();
    auto parsed = json::parse(answered->body);
    // A body that is not JSON becomes a BadAnswer that carries only the parser's text.
    if (parsed.is_error())
        co_return ai_error::BadAnswer { parsed.error().text };
    co_return model_ids(ai.wire, parsed.value());
}

asio::awaitable<AiResult<ChatAnswer>> test_ai_connection(
    AiNetwork network, std::shared_ptr<DataState> data, std::int64_t connection_id, std::string model)
{
    // The model id is checked before the database or the network is touched; a rejected id ends as
    // an OtherError.
    if (auto const checked = check_model_id(model); checked.is_error())
        co_return ai_error::OtherError { checked.error().text };
    auto resolving = resolve_off_the_task_pool(network.runtime, data, connection_id);
    auto resolved = co_await std::move(resolving);
    if (resolved.is_error())
        co_return resolved.release_error();
    // The request has no system text and uses a fixed question and budget; the usage row is
    // recorded under connection_test_job.
    auto request = new_chat_request(
        std::move(model), std::nullopt, std::string(connection_test_question), connection_test_budget);
    // No cap check: the person is asking, not a job.
    auto asking = chat_completion(std::move(network), chat_initial_backoff, std::move(data), resolved.release_value(),
        std::move(request), std::string(connection_test_job));
    auto answer = co_await std::move(asking);
    co_return answer;
}

json::OrderedJson chat_answer_reply(ChatAnswer const& answer)
{
    auto const& response = answer.response;
    json::OrderedJson reply_response = json::OrderedJson::object();
    reply_response["text"] = response.text;
    reply_response["model"] = response.model;
    reply_response["inTokens"] = response.in_tokens;
    reply_response["outTokens"] = response.out_tokens;
    reply_response["reportedCostUsd"] = cost_reply(response.reported_cost_usd);

    json::OrderedJson reply = json::OrderedJson::object();
    reply["response"] = std::move(reply_response);
    reply["costUsd"] = cost_reply(answer.cost_usd);
    // ms counts from the start of chat_answer, so resolving the connection beforehand is not
    // included.
    reply["ms"] = answer.ms;
    return reply;
}

asio::awaitable<Result<std::vector<std::string>>> ai_models(
    AppHandle& app, std::shared_ptr<DataState> data, std::int64_t connection_id)
{
    auto listing = list_ai_models(AiNetwork { app.runtime() }, std::move(data), connection_id);
    auto models = co_await std::move(listing);
    // to_result turns the AI failure into the plain Result error the command layer returns.
    co_return std::move(models).to_result();
}

asio::awaitable<Result<json::OrderedJson>> ai_test(
    AppHandle& app, std::shared_ptr<DataState> data, std::int64_t connection_id, std::string model)
{
    auto testing = test_ai_connection(AiNetwork { app.runtime() }, std::move(data), connection_id, std::move(model));
    auto answer = co_await std::move(testing);
    // A failed test becomes the command's error rather than a reply that holds an error field.
    if (answer.is_error())
        co_return to_error(answer.release_error());
    co_return chat_answer_reply(answer.value());
}

}
