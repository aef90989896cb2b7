#pragma once

// What the page asks of one AI connection before trusting it: the models its provider offers
// (`ai_models`) and one short question answered (`ai_test`, metered like any other call).

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "ai/ai_error.h"
#include "ai/ai_http.h"
#include "ai/ai_presets.h"
#include "ai/chat.h"
#include "core/app_handle.h"
#include "core/json.h"
#include "data/data_state.h"

namespace welkinor {

inline constexpr std::string_view connection_test_question = "Reply with the single word: ready";
inline constexpr std::uint32_t connection_test_budget = 16;
inline constexpr std::string_view connection_test_job = "connection-test";

// The ids of a model list answer. OpenAI-compatible lists lose every leading "models/" and come
// back sorted by bytes without repeats; Anthropic's stay exactly as given. An answer without a
// "data" list is an empty list.
std::vector<std::string> model_ids(AiWire wire, json::Json const& answer);

// One request, never retried.
asio::awaitable<AiResult<std::vector<std::string>>> list_ai_models(
    AiNetwork network, std::shared_ptr<DataState> data, std::int64_t connection_id);

asio::awaitable<AiResult<ChatAnswer>> test_ai_connection(
    AiNetwork network, std::shared_ptr<DataState> data, std::int64_t connection_id, std::string model);

// {"response": {"text","model","inTokens","outTokens","reportedCostUsd"}, "costUsd", "ms"}.
json::OrderedJson chat_answer_reply(ChatAnswer const& answer);

// Command bodies.
asio::awaitable<Result<std::vector<std::string>>> ai_models(
    AppHandle& app, std::shared_ptr<DataState> data, std::int64_t connection_id);
asio::awaitable<Result<json::OrderedJson>> ai_test(
    AppHandle& app, std::shared_ptr<DataState> data, std::int64_t connection_id, std::string model);

}
