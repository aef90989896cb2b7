/*
 * Builds OpenAI-compatible chat completion requests and reads their answers into a ChatResponse.
 * openai_chat_request puts the optional system text first and then the conversation, picks the
 * token-limit field name by preset, and posts to the connection's base URL with a bearer header
 * when there is a key. read_openai_answer takes the first choice's text, marks an empty one with
 * the finish reason, and reads token counts and any reported cost; read_openai_chat runs that
 * result through refuse_no_text.
 */
#include "ai/openai_wire.h"

#include <fmt/format.h>

#include "ai/ai_http.h"
#include "ai/answer_fields.h"
#include "core/text.h"

namespace welkinor {

void add_bearer_header(HttpRequest& http, ResolvedAi const& ai)
{
    if (ai.key)
        http.headers.push_back({ "Authorization", "Bearer " + *ai.key });
}

HttpRequest openai_chat_request(ResolvedAi const& ai, ChatRequest const& request)
{
    auto messages = json::Json::array();
    // The system message goes before every conversation turn, so it is always the first element of
    // the array.
    if (request.system)
        messages.push_back({ { "role", "system" }, { "content", *request.system } });
    for (auto const& message : request.messages)
        messages.push_back({ { "role", message.role }, { "content", message.content } });

    json::Json body = json::Json::object();
    auto const limit = chat_token_limit(request, ai.preset);
    // OpenAI itself has renamed the field; every other compatible server knows the old name.
    body[ai.preset == "openai" ? "max_completion_tokens" : "max_tokens"] = limit;
    body["messages"] = std::move(messages);
    body["model"] = request.model;
    // Asks the service to report what the call cost.
    if (ai.preset == "openrouter")
        body["usage"] = { { "include", true } };

    HttpRequest http;
    http.method = HttpMethod::Post;
    http.url = fmt::format("{}/chat/completions", ai.base_url);
    http.answer_limit = ai_chat_answer_limit;
    add_bearer_header(http, ai);
    return with_json_body(std::move(http), body);
}

AiResult<ChatResponse> read_openai_answer(json::Json const& answer, ChatRequest const& request)
{
    // A missing or empty "choices" array ends the read here; no usage or model is read.
    auto const* choice = answer_field(answer, "/choices/0");
    if (!choice)
        return ai_error::BadAnswer { "no choices in the answer" };
    std::string text;
    // Content that is missing or not a string leaves the text empty, which the next step treats as
    // no text.
    if (auto const* content = answer_text(*choice, "/message/content"))
        text = *content;
    std::optional<std::string> no_text;
    // Whitespace-only text counts as none: "\n" with finish_reason "length" gives "the model
    // returned no text (finish_reason: length)", while the text itself is still kept.
    if (text::trim(text).empty()) {
        auto const* reason = answer_text(*choice, "/finish_reason");
        no_text = fmt::format("the model returned no text (finish_reason: {})", reason ? *reason : "unknown");
    }
    std::optional<double> cost;
    // A cost that is absent or not a number (null, a string) leaves the cost unset rather than
    // failing the read.
    if (auto const* reported = answer_field(answer, "/usage/cost"); reported && reported->is_number())
        cost = reported->get<double>();
    return ChatResponse {
        .text = std::move(text),
        .model = answer_model(answer, request),
        .in_tokens = answer_count(answer, "/usage/prompt_tokens"),
        .out_tokens = answer_count(answer, "/usage/completion_tokens"),
        .reported_cost_usd = cost,
        .no_text = std::move(no_text),
    };
}

AiResult<ChatResponse> read_openai_chat(json::Json const& answer, ChatRequest const& request)
{
    return refuse_no_text(read_openai_answer(answer, request));
}

}
