#pragma once

// What the AI commands accept as names, addresses, keys, provider ids and model ids before
// anything is stored or sent. Every text is bounded, so a connection row, a settings key or a
// request body never grows to the size of whatever was pasted; a key is refused when it holds
// what an HTTP header cannot carry. Lengths count characters (code points).

#include <cstddef>
#include <string_view>

#include "core/result.h"

namespace welkinor {

inline constexpr std::size_t max_connection_name_length = 100;
inline constexpr std::size_t max_base_url_length = 2048;
inline constexpr std::size_t max_api_key_length = 4096;
inline constexpr std::size_t max_provider_id_length = 64;
inline constexpr std::size_t max_model_id_length = 256;

// Not blank (white space only counts as blank), and bounded.
Result<void> check_connection_name(std::string_view name);
Result<void> check_base_url(std::string_view base_url);
// The key as it will be stored (already trimmed): no control character, bounded.
Result<void> check_api_key(std::string_view key);
Result<void> check_provider_id(std::string_view preset);
Result<void> check_model_id(std::string_view model);

}
