#pragma once

// Reading the parts of a provider's answer both wire formats share. An answer is outside input:
// a field of the wrong type counts as absent, never as a fault.

#include <cstdint>
#include <string>
#include <string_view>

#include "ai/chat.h"
#include "core/json.h"

namespace welkinor {

// The value at a JSON pointer, or null when there is none (or the pointer does not parse).
json::Json const* answer_field(json::Json const& answer, std::string_view pointer);
// The text at a JSON pointer, or null when it is absent or not a text.
std::string const* answer_text(json::Json const& answer, std::string_view pointer);
// A non-negative integer at a JSON pointer; 0 for anything else.
std::uint64_t answer_count(json::Json const& answer, std::string_view pointer);
// The top-level "model" when it is a text, else the model that was asked for.
std::string answer_model(json::Json const& answer, ChatRequest const& request);

}
