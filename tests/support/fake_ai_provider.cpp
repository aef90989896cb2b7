/*
 * Answers requests as a fake AI provider on an HttpTestServer, over plain HTTP or TLS. For
 * requests no script covers, default_reply routes GET on the models path to the configured model
 * ids. A POST to the chat path gets the configured chat_texts one by one, in order, under a mutex,
 * and any other request gets a 404. The fake_ai functions build bodies in either OpenAI or
 * Anthropic wire shape and wrap them as JSON replies. Helpers also make replies that are cut short
 * or never sent, for failure tests.
 */
#include "support/fake_ai_provider.h"

#include <fmt/format.h>

#include "core/json.h"

namespace welkinor::testing {

namespace {

// Every reply built here carries the Content-Type application/json.
ScriptedReply json_reply(unsigned status, std::string body)
{
    return { status, { { "Content-Type", "application/json" } }, std::move(body) };
}

// The model the request asked for; a provider refuses a body it cannot read or that names none.
std::optional<std::string> requested_model(std::string_view body)
{
    // A body that does not parse, is not an object, or has no string model gives nullopt, which
    // default_reply answers with a 400.
    auto parsed = json::parse(body);
    if (!parsed || !parsed->is_object())
        return std::nullopt;
    auto model = parsed->find("model");
    if (model == parsed->end() || !model->is_string())
        return std::nullopt;
    return model->get<std::string>();
}

}

FakeAiProvider::FakeAiProvider(FakeAiOptions options)
    : m_options(std::move(options))
    , m_server(m_options.tls ? HttpTestServer(*m_options.tls) : HttpTestServer())
{
    // The handler captures this, so it relies on the provider for every unscripted reply.
    m_server.answer_unscripted_with([this](RecordedRequest const& request) { return default_reply(request); });
}

std::string FakeAiProvider::base_url() const
{
    return fmt::format("{}://{}:{}{}", m_options.tls ? "https" : "http", m_options.tls ? "localhost" : "127.0.0.1",
        m_server.port(), m_options.base_path);
}

ScriptedReply FakeAiProvider::default_reply(RecordedRequest const& request) const
{
    auto const wire = m_options.wire;
    auto const path = request.path();
    // The chat route depends on the wire: OpenAi uses /chat/completions, and the other wire uses
    // /messages.
    auto const chat_path = m_options.base_path + (wire == FakeAiWire::OpenAi ? "/chat/completions" : "/messages");
    if (request.method == "GET" && path == m_options.base_path + "/models")
        return fake_ai::models_reply(wire, m_options.models);
    if (request.method == "POST" && path == chat_path) {
        auto model = requested_model(request.body);
        if (!model)
            return fake_ai::error_reply(wire, 400, "the body is not a JSON object naming a model");
        // The lock makes the bounds check and increment one step, so two concurrent chats never
        // take the same text.
        std::lock_guard const lock(m_chat_mutex);
        // Once chat_texts is used up, each further chat gets a ChatAnswer with only the model set.
        if (m_next_chat_text < m_options.chat_texts.size())
            return fake_ai::chat_reply(wire, { .text = m_options.chat_texts[m_next_chat_text++], .model = std::move(*model) });
        return fake_ai::chat_reply(wire, { .model = std::move(*model) });
    }
    return fake_ai::error_reply(wire, 404, fmt::format("no route for {} {}", request.method, path));
}

namespace fake_ai {

// Fixed stamps keep every body byte-for-byte reproducible.
std::int64_t const created_unix = 1796947200;
char const* const created_text = "2026-12-10T00:00:00Z";

std::string openai_chat_body(ChatAnswer const& answer)
{
    // total_tokens is the sum of the two counts, so 12 in and 5 out give 17; cost is added only
    // when cost_usd is set.
    json::OrderedJson usage {
        { "prompt_tokens", answer.in_tokens },
        { "completion_tokens", answer.out_tokens },
        { "total_tokens", answer.in_tokens + answer.out_tokens },
    };
    if (answer.cost_usd)
        usage["cost"] = *answer.cost_usd;
    json::OrderedJson message { { "role", "assistant" }, { "content", answer.text } };
    json::OrderedJson choice {
        { "index", 0 },
        { "message", std::move(message) },
        { "finish_reason", answer.stop_reason.value_or("stop") },
    };
    return json::dump(json::OrderedJson {
        { "id", "chatcmpl-fake" },
        { "object", "chat.completion" },
        { "created", created_unix },
        { "model", answer.model },
        { "choices", json::OrderedJson::array({ std::move(choice) }) },
        { "usage", std::move(usage) },
    });
}

std::string anthropic_chat_body(ChatAnswer const& answer)
{
    json::OrderedJson block { { "type", "text" }, { "text", answer.text } };
    return json::dump(json::OrderedJson {
        { "id", "msg_fake" },
        { "type", "message" },
        { "role", "assistant" },
        { "model", answer.model },
        { "content", json::OrderedJson::array({ std::move(block) }) },
        { "stop_reason", answer.stop_reason.value_or("end_turn") },
        { "stop_sequence", nullptr },
        { "usage", { { "input_tokens", answer.in_tokens }, { "output_tokens", answer.out_tokens } } },
    });
}

std::string chat_body(FakeAiWire wire, ChatAnswer const& answer)
{
    return wire == FakeAiWire::OpenAi ? openai_chat_body(answer) : anthropic_chat_body(answer);
}

std::string openai_models_body(std::vector<std::string> const& ids)
{
    auto data = json::OrderedJson::array();
    for (auto const& id : ids)
        data.push_back({ { "id", id }, { "object", "model" }, { "created", created_unix }, { "owned_by", "fake" } });
    return json::dump(json::OrderedJson { { "object", "list" }, { "data", std::move(data) } });
}

std::string anthropic_models_body(std::vector<std::string> const& ids)
{
    auto data = json::OrderedJson::array();
    for (auto const& id : ids)
        data.push_back({ { "type", "model" }, { "id", id }, { "display_name", id }, { "created_at", created_text } });
    // first_id and last_id are null for an empty list; otherwise they are the first and last ids
    // given.
    auto const edge = [&](bool first) -> json::OrderedJson {
        if (ids.empty())
            return nullptr;
        return first ? ids.front() : ids.back();
    };
    return json::dump(json::OrderedJson {
        { "data", std::move(data) },
        { "has_more", false },
        { "first_id", edge(true) },
        { "last_id", edge(false) },
    });
}

std::string models_body(FakeAiWire wire, std::vector<std::string> const& ids)
{
    return wire == FakeAiWire::OpenAi ? openai_models_body(ids) : anthropic_models_body(ids);
}

// OpenAI errors nest message, type, param and code under "error"; the other wire adds a top-level
// type "error".
std::string error_body(FakeAiWire wire, std::string_view message)
{
    if (wire == FakeAiWire::OpenAi) {
        return json::dump(json::OrderedJson {
            { "error", { { "message", message }, { "type", "invalid_request_error" }, { "param", nullptr }, { "code", nullptr } } },
        });
    }
    return json::dump(json::OrderedJson {
        { "type", "error" },
        { "error", { { "type", "invalid_request_error" }, { "message", message } } },
    });
}

ScriptedReply chat_reply(FakeAiWire wire, ChatAnswer const& answer)
{
    return json_reply(200, chat_body(wire, answer));
}

ScriptedReply models_reply(FakeAiWire wire, std::vector<std::string> const& ids)
{
    return json_reply(200, models_body(wire, ids));
}

ScriptedReply error_reply(FakeAiWire wire, unsigned status, std::string_view message, std::optional<std::string> retry_after)
{
    auto reply = json_reply(status, error_body(wire, message));
    // Retry-After is added only when a value is given.
    if (retry_after)
        reply.headers.push_back({ "Retry-After", std::move(*retry_after) });
    return reply;
}

ScriptedReply cut_short_reply(std::string body)
{
    auto reply = json_reply(200, std::move(body));
    reply.delivery = ReplyDelivery::CutShort;
    // Half the body goes out, rounded down by integer division, so an 11-byte body sends 5 bytes.
    reply.sent_bytes = reply.body.size() / 2;
    return reply;
}

ScriptedReply silent_reply()
{
    // Every other field keeps ScriptedReply's defaults; only the delivery is set to Silent.
    ScriptedReply reply;
    reply.delivery = ReplyDelivery::Silent;
    return reply;
}

}

}
