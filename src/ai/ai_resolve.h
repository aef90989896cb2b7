#pragma once

// Turning an AI connection into what a call needs: checked preset, base address, key, wire format
// and time limit. Built fresh for each operation, so a changed key or a removed connection counts
// at the next one.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "ai/ai_error.h"
#include "ai/ai_presets.h"
#include "data/data_state.h"

namespace welkinor {

// The `config_json` of a connection of kind "ai". The API key is never part of it.
struct AiConfig {
    std::string preset;
    // Empty: the preset's default address.
    std::string base_url;
};

// Strict reader: both keys required, a repeated key refused, other keys ignored.
Result<AiConfig> read_ai_config(std::string_view text);
// {"preset":...,"baseUrl":...}, compact, in that order.
std::string ai_config_json(AiConfig const& config);

inline constexpr std::chrono::seconds local_ai_timeout { 180 };
inline constexpr std::chrono::seconds remote_ai_timeout { 60 };

// Holds the key in memory for one operation; never stored.
struct ResolvedAi {
    std::string preset;
    // Never ends in "/".
    std::string base_url;
    std::optional<std::string> key;
    // Each request's total limit; tests shorten it.
    std::chrono::milliseconds timeout { remote_ai_timeout };
    AiWire wire { AiWire::OpenAi };
    bool local { false };
};

// Checks a configuration and key against the preset table without touching the database.
AiResult<ResolvedAi> resolve_ai_preset(AiConfig const& config, std::optional<std::string> key);
// The connection with this id, of kind "ai", with its key from the credential store.
inline constexpr std::string_view ai_connection_gone_text = "that AI connection no longer exists; pick one under AI";

AiResult<ResolvedAi> resolve_ai_connection(DataState& data, std::int64_t connection_id);

}
