#pragma once

// The Anthropic messages format, spoken by the preset "anthropic".

#include <optional>
#include <string>

#include "ai/ai_error.h"
#include "ai/ai_resolve.h"
#include "ai/chat.h"
#include "core/http_client.h"
#include "core/json.h"

namespace welkinor {

// "anthropic-version" always, then "x-api-key" when the connection has a key. Also what the
// model list sends.
void anthropic_headers(HttpRequest& http, ResolvedAi const& ai);

// POST {base}/messages with a compact body, keys in byte order; the system text is a top-level
// field, never a message.
HttpRequest anthropic_chat_request(ResolvedAi const& ai, ChatRequest const& request);

// The "text" of one element of the answer's "content", when it is a text.
std::optional<std::string> anthropic_block_text(json::Json const& block);

// A success answer, already read as JSON; one without text has `no_text` set. This format
// reports no cost.
AiResult<ChatResponse> read_anthropic_answer(json::Json const& answer, ChatRequest const& request);
// The same, with an answer without text as the no-text BadAnswer.
AiResult<ChatResponse> read_anthropic_chat(json::Json const& answer, ChatRequest const& request);

}
