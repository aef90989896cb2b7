/*
 * Builds the chat request in the messages wire format and reads its answer back into a
 * ChatResponse. anthropic_chat_request puts the messages, token limit, model and optional system
 * text into a JSON body, adds the headers shared with the model list, and posts to the base URL's
 * messages path. read_anthropic_answer joins the text blocks of the answer's content and notes why
 * there is none when the joined text is blank. read_anthropic_chat turns that case into a failure.
 */
#include "ai/anthropic_wire.h"

#include <fmt/format.h>

#include "ai/ai_http.h"
#include "ai/answer_fields.h"
#include "core/text.h"

namespace welkinor {

void anthropic_headers(HttpRequest& http, ResolvedAi const& ai)
{
    http.headers.push_back({ "anthropic-version", "2023-06-01" });
    // With no key on the connection, the request carries only the version header.
    if (ai.key)
        http.headers.push_back({ "x-api-key", *ai.key });
}

HttpRequest anthropic_chat_request(ResolvedAi const& ai, ChatRequest const& request)
{
    auto messages = json::Json::array();
    for (auto const& message : request.messages)
        messages.push_back({ { "role", message.role }, { "content", message.content } });

    json::Json body = json::Json::object();
    // The limit goes through chat_token_limit with the connection's preset: 1000 stays 1000 unless
    // the preset is "gemini" and the model starts with "gemini-3", in which case it becomes 3048.
    body["max_tokens"] = chat_token_limit(request, ai.preset);
    body["messages"] = std::move(messages);
    body["model"] = request.model;
    if (request.system)
        body["system"] = *request.system;

    HttpRequest http;
    http.method = HttpMethod::Post;
    http.url = fmt::format("{}/messages", ai.base_url);
    http.answer_limit = ai_chat_answer_limit;
    anthropic_headers(http, ai);
    return with_json_body(std::move(http), body);
}

std::optional<std::string> anthropic_block_text(json::Json const& block)
{
    if (auto const* text = answer_text(block, "/text"))
        return *text;
    return std::nullopt;
}

AiResult<ChatResponse> read_anthropic_answer(json::Json const& answer, ChatRequest const& request)
{
    auto const* content = answer_field(answer, "/content");
    if (!content || !content->is_array())
        return ai_error::BadAnswer { "no content in the answer" };
    std::string text;
    for (auto const& block : *content) {
        // Thinking and tool blocks are the model's working, not its answer.
        auto const* type = answer_text(block, "/type");
        if (!type || *type != "text")
            continue;
        if (auto part = anthropic_block_text(block))
            text += *part;
    }
    std::optional<std::string> no_text;
    // The trim only decides the case, and the kept text stays untrimmed; a missing stop_reason
    // reads as "unknown".
    if (text::trim(text).empty()) {
        auto const* reason = answer_text(answer, "/stop_reason");
        no_text = fmt::format("the model returned no text (stop_reason: {})", reason ? *reason : "unknown");
    }
    return ChatResponse {
        .text = std::move(text),
        .model = answer_model(answer, request),
        .in_tokens = answer_count(answer, "/usage/input_tokens"),
        .out_tokens = answer_count(answer, "/usage/output_tokens"),
        .reported_cost_usd = std::nullopt,
        .no_text = std::move(no_text),
    };
}

AiResult<ChatResponse> read_anthropic_chat(json::Json const& answer, ChatRequest const& request)
{
    return refuse_no_text(read_anthropic_answer(answer, request));
}

}
