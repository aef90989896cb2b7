#pragma once

// How a provider's answer, or the lack of one, becomes an AiError: shared by the chat call and
// the model list, so both read a refusal, a limit or an outage the same way.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

#include "ai/ai_error.h"
#include "core/http_client.h"

namespace welkinor {

// An answer whose status is not in 200 to 299. The detail is the provider's "/error/message"
// when the body carries one, else the body; either way cut to 300 characters.
AiError provider_http_error(std::uint16_t status, std::optional<std::chrono::nanoseconds> retry_after,
    std::string_view body);

// No answer, or one whose body did not arrive in full.
ai_error::Transport transport_error_detail(HttpFailure const& failure);

// The first Retry-After header read as a number of seconds. An HTTP date, or anything else that
// is not a number (a number beyond floating point's range included), gives none; zero or less
// gives zero; a number too large for a duration gives the longest one, which no retry waits for.
std::optional<std::chrono::nanoseconds> parse_retry_after(HttpResponse const& response);

}
