#pragma once

// The fixed table of providers an AI connection can use, and the `ai_presets` command that hands
// it to the page.

#include <optional>
#include <span>
#include <string_view>

#include "core/json.h"
#include "core/result.h"

namespace welkinor {

enum class AiWire {
    OpenAi,    // OpenAI-compatible chat completions
    Anthropic, // Anthropic messages API
};

std::string_view ai_wire_name(AiWire wire);

struct AiPreset {
    std::string_view id;
    std::string_view label;
    AiWire wire;
    // Without a trailing "/"; empty for the preset whose connections must give their own.
    std::string_view base_url;
    bool needs_key;
    bool local;
    std::optional<std::string_view> key_url;
};

// In table order, which is also the order of lookup and of the page's list.
std::span<AiPreset const> ai_preset_table();
// Exact, case-sensitive match of the id.
AiPreset const* find_ai_preset(std::string_view id);

// The command body: an array of {"id","label","wire","baseUrl","needsKey","local","keyUrl"}.
Result<json::OrderedJson> ai_presets();

}
