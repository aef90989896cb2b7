#pragma once

// A fake language-model provider on 127.0.0.1 for tests of the AI client: an HttpTestServer that
// speaks one wire format (OpenAI-compatible chat completions or the Anthropic messages API),
// answers each request with the next scripted reply and, when the script is empty, with a
// plausible default answer for the path asked (a one-word chat answer with usage, a model list,
// a 404 in the provider's error shape). Every request is recorded as it arrived.
//
// The builders below make the documented bodies of each format, so a test scripts a whole answer
// in one line: `provider.script(fake_ai::chat_reply(wire, { .text = "spam" }))`.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/http_test_server.h"

namespace welkinor::testing {

enum class FakeAiWire {
    // POST {base}/chat/completions, GET {base}/models.
    OpenAi,
    // POST {base}/messages, GET {base}/models?limit=…
    Anthropic,
};

struct FakeAiOptions {
    FakeAiWire wire = FakeAiWire::OpenAi;
    // The path every endpoint hangs under, as in the providers' own base addresses.
    std::string base_path = "/v1";
    // The ids of the default model list, in this order.
    std::vector<std::string> models { "fake-large", "fake-small" };
    // Unscripted chat requests are answered with these texts first, one each in order, then with
    // the one-word default; other paths (a model list the window asks for, say) never take one.
    std::vector<std::string> chat_texts {};
    // Set: the provider speaks TLS, and its base address names "localhost" (the name the test
    // certificate carries).
    std::optional<TlsIdentity> tls {};
};

class FakeAiProvider {
public:
    explicit FakeAiProvider(FakeAiOptions options = {});

    FakeAiWire wire() const { return m_options.wire; }
    // The base address a connection stores: scheme, host, port and base path, no trailing "/".
    std::string base_url() const;
    std::uint16_t port() const { return m_server.port(); }

    // Appends a reply; it answers the next request, whatever its path.
    void script(ScriptedReply reply) { m_server.script(std::move(reply)); }
    std::vector<RecordedRequest> requests() const { return m_server.requests(); }
    std::size_t connections() const { return m_server.connections(); }

private:
    ScriptedReply default_reply(RecordedRequest const& request) const;

    FakeAiOptions m_options;
    // The next of m_options.chat_texts; taken by the server's thread.
    mutable std::mutex m_chat_mutex;
    mutable std::size_t m_next_chat_text { 0 };
    HttpTestServer m_server;
};

namespace fake_ai {

// What a successful chat answer carries. `cost_usd` is written into the usage object of an
// OpenAI-compatible answer (as OpenRouter reports it); the Anthropic format has no such field and
// ignores it.
struct ChatAnswer {
    std::string text = "ready";
    std::string model = "fake-large";
    std::uint64_t in_tokens = 12;
    std::uint64_t out_tokens = 1;
    std::optional<double> cost_usd {};
    // "finish_reason" (OpenAI-compatible) or "stop_reason" (Anthropic); unset, the format's
    // usual one for a finished answer ("stop", "end_turn").
    std::optional<std::string> stop_reason {};
};

std::string openai_chat_body(ChatAnswer const& answer);
std::string anthropic_chat_body(ChatAnswer const& answer);
std::string chat_body(FakeAiWire wire, ChatAnswer const& answer);

std::string openai_models_body(std::vector<std::string> const& ids);
std::string anthropic_models_body(std::vector<std::string> const& ids);
std::string models_body(FakeAiWire wire, std::vector<std::string> const& ids);

// The provider's error object, with `message` at "/error/message" in both formats.
std::string error_body(FakeAiWire wire, std::string_view message);

// A 200 JSON reply carrying a chat answer or a model list.
ScriptedReply chat_reply(FakeAiWire wire, ChatAnswer const& answer = {});
ScriptedReply models_reply(FakeAiWire wire, std::vector<std::string> const& ids);
// An error status with the provider's error object; `retry_after` becomes the header as given.
ScriptedReply error_reply(FakeAiWire wire, unsigned status, std::string_view message,
    std::optional<std::string> retry_after = std::nullopt);
// A 200 whose head announces `body` in full but only its first half arrives before the close.
ScriptedReply cut_short_reply(std::string body);
// The request is read and never answered.
ScriptedReply silent_reply();

}

}
