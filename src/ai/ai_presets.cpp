/*
 * Keeps the provider table as a constexpr array and answers lookups and the page's list from it.
 * find_ai_preset returns a pointer into that static array, which stays valid for the whole run.
 * ai_presets writes the entries in table order, each as a JSON object with its keys in a fixed
 * order.
 */
#include "ai/ai_presets.h"

#include <array>

namespace welkinor {

namespace {

// Fields follow AiPreset's order: id, label, wire, base address, needs_key, local, key_url. Both
// local entries need no key and have no key page. The last entry's empty address makes resolution
// demand the connection's own.
constexpr std::array presets {
    AiPreset { "gemini", "Google Gemini (free key)", AiWire::OpenAi,
        "https://generativelanguage.googleapis.com/v1beta/openai", true, false,
        "https://aistudio.google.com/app/apikey" },
    AiPreset { "openai", "OpenAI", AiWire::OpenAi, "https://api.openai.com/v1", true, false,
        "https://platform.openai.com/api-keys" },
    AiPreset { "anthropic", "Anthropic (Claude)", AiWire::Anthropic, "https://api.anthropic.com/v1", true, false,
        "https://console.anthropic.com/settings/keys" },
    AiPreset { "openrouter", "OpenRouter", AiWire::OpenAi, "https://openrouter.ai/api/v1", true, false,
        "https://openrouter.ai/keys" },
    AiPreset { "ollama", "Ollama (on this computer)", AiWire::OpenAi, "http://127.0.0.1:11434/v1", false, true,
        std::nullopt },
    AiPreset { "lmstudio", "LM Studio (on this computer)", AiWire::OpenAi, "http://127.0.0.1:1234/v1", false, true,
        std::nullopt },
    // Whether a custom connection is local depends on its address (see the resolution).
    AiPreset { "custom", "Other (OpenAI-compatible)", AiWire::OpenAi, "", false, false, std::nullopt },
};

}

std::string_view ai_wire_name(AiWire wire)
{
    // Both enumerators are covered. The trailing return only serves a value outside them, such as
    // a cast integer, and gives "openai".
    switch (wire) {
    case AiWire::OpenAi:
        return "openai";
    case AiWire::Anthropic:
        return "anthropic";
    }
    return "openai";
}

// A view over the static array; nothing is copied.
std::span<AiPreset const> ai_preset_table() { return presets; }

// Linear scan returning the first match. An id differing only in letter case finds nothing and
// yields nullptr.
AiPreset const* find_ai_preset(std::string_view id)
{
    for (auto const& preset : presets) {
        if (preset.id == id)
            return &preset;
    }
    return nullptr;
}

Result<json::OrderedJson> ai_presets()
{
    json::OrderedJson list = json::OrderedJson::array();
    for (auto const& preset : presets) {
        json::OrderedJson entry = json::OrderedJson::object();
        entry["id"] = preset.id;
        entry["label"] = preset.label;
        entry["wire"] = ai_wire_name(preset.wire);
        entry["baseUrl"] = preset.base_url;
        entry["needsKey"] = preset.needs_key;
        entry["local"] = preset.local;
        // A missing key page becomes JSON null, not an absent key.
        entry["keyUrl"] = json::or_null(preset.key_url);
        list.push_back(std::move(entry));
    }
    return list;
}

}
