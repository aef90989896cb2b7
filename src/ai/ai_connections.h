#pragma once

// Creating an AI connection. Only a connection whose preset, address and key pass the checks
// every later use makes is stored; its key goes to the credential store alone.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "data/data_state.h"

namespace welkinor {

// Returns the new connection's id. No network request is made.
Result<std::int64_t> create_ai_connection(DataState& data, std::string_view preset, std::string_view name,
    std::string_view base_url, std::optional<std::string_view> key);

// The command body: arguments preset, name, baseUrl, apiKey (optional).
Result<std::int64_t> ai_add_connection(DataState& data, std::string preset, std::string name, std::string base_url,
    std::optional<std::string> api_key);

}
