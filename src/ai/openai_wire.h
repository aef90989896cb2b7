#pragma once

// The OpenAI-compatible chat completions format, spoken by every preset but Anthropic's.

#include "ai/ai_error.h"
#include "ai/ai_resolve.h"
#include "ai/chat.h"
#include "core/http_client.h"
#include "core/json.h"

namespace welkinor {

// "Authorization: Bearer {key}", only when the connection has a key: a local server has none.
void add_bearer_header(HttpRequest& http, ResolvedAi const& ai);

// POST {base}/chat/completions with a compact body, keys in byte order.
HttpRequest openai_chat_request(ResolvedAi const& ai, ChatRequest const& request);

// A success answer, already read as JSON; one without text has `no_text` set.
AiResult<ChatResponse> read_openai_answer(json::Json const& answer, ChatRequest const& request);
// The same, with an answer without text as the no-text BadAnswer.
AiResult<ChatResponse> read_openai_chat(json::Json const& answer, ChatRequest const& request);

}
