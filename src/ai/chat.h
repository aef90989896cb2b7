#pragma once

// The one way the application puts a question to a language model: `chat_completion` sends it in
// the connection's wire format, retries transport failures, prices the answer and records one
// usage row for every answered call.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "ai/ai_error.h"
#include "ai/ai_http.h"
#include "ai/ai_resolve.h"
#include "data/data_state.h"

namespace welkinor {

struct ChatMessage {
    // "user" for every message the application builds; the wire formats add the system part.
    std::string role;
    std::string content;
};

struct ChatRequest {
    std::string model;
    std::vector<ChatMessage> messages;
    std::optional<std::string> system;
    // The answer's budget before `chat_token_limit`.
    std::uint32_t max_tokens { 0 };
};

struct ChatResponse {
    // Exactly as received.
    std::string text;
    // The model the answer names, or the requested one when it names none.
    std::string model;
    std::uint64_t in_tokens { 0 };
    std::uint64_t out_tokens { 0 };
    // US dollars, when the provider reported what the call cost.
    std::optional<double> reported_cost_usd;
    // Set when the answer holds no text (nothing but white space): why, as the detail of the
    // no-text BadAnswer ("the model returned no text (finish_reason: length)"). Such an answer is
    // still metered: the provider bills its tokens.
    std::optional<std::string> no_text;
};

// The no-text failure of an answer whose `no_text` is set.
AiError no_text_error(ChatResponse const& response);
// The read answer, or that failure when it holds no text.
AiResult<ChatResponse> refuse_no_text(AiResult<ChatResponse> read);

struct ChatAnswer {
    ChatResponse response;
    // US dollars, as recorded; none when no rule gives a cost.
    std::optional<double> cost_usd;
    // From the start of the call until its usage row was written, waits included.
    std::uint64_t ms { 0 };
};

// US dollars per million tokens.
struct Price {
    double input { 0 };
    double output { 0 };
};

inline constexpr std::chrono::seconds chat_initial_backoff { 2 };
// A Retry-After longer than this ends the call instead of holding a job for it.
inline constexpr std::chrono::seconds chat_longest_wait { 30 };
inline constexpr int chat_attempts = 3;

ChatRequest new_chat_request(std::string model, std::optional<std::string> system, std::string user_text,
    std::uint32_t max_tokens);

// What both wire formats send as the answer's token limit. Gemini 3 models spend part of the
// budget thinking before they write, so they get 2048 more.
std::uint32_t chat_token_limit(ChatRequest const& request, std::string_view preset);

// A stored "price.{preset}.{model}" setting; none when it does not read as both amounts.
std::optional<Price> read_price(std::string_view text);

// The cost of one answered call: the provider's own figure, else nothing for a model on this
// computer, else the stored price applied to the tokens, else unknown. A reported figure that is
// negative or not finite counts as none (it would lower the month's spending and lift the cap);
// a computed one that is not finite is unknown.
std::optional<double> chat_cost(ChatResponse const& response, bool local, std::optional<Price> price);

// A token count as the usage row stores it: counts beyond the signed 64-bit range are clamped.
std::int64_t stored_token_count(std::uint64_t tokens);

// Cancelling the awaiting task abandons the request or the wait; a call cancelled before its usage
// row is being written leaves no row, one cancelled after that still writes it. Every answer that
// reads as the wire format is metered before its text is judged; one without text then fails
// with the no-text BadAnswer.
asio::awaitable<AiResult<ChatAnswer>> chat_completion(AiNetwork network, std::chrono::nanoseconds initial_backoff,
    std::shared_ptr<DataState> data, ResolvedAi ai, ChatRequest request, std::string job_id);

// The same call, metered the same way, for a caller to which an answer without text has a
// meaning: such an answer comes back with `response.no_text` set and an empty `response.text`,
// naming the answer's model and carrying its recorded cost.
asio::awaitable<AiResult<ChatAnswer>> chat_answer(AiNetwork network, std::chrono::nanoseconds initial_backoff,
    std::shared_ptr<DataState> data, ResolvedAi ai, ChatRequest request, std::string job_id);

}
