#include "ai/ai_connections.h"

#include "ai/ai_inputs.h"
#include "ai/ai_resolve.h"
#include "core/text.h"
#include "data/connections.h"

namespace welkinor {

Result<std::int64_t> create_ai_connection(DataState& data, std::string_view preset, std::string_view name,
    std::string_view base_url, std::optional<std::string_view> key)
{
    // Refused before anything is looked at: a nameless row, a key a header cannot carry, or a
    // text of unbounded length would be stored for good.
    TRY(check_connection_name(name));
    TRY(check_base_url(base_url));
    AiConfig const config { std::string(preset), std::string(text::trim(base_url)) };
    std::optional<std::string_view> trimmed_key;
    if (key && !text::trim(*key).empty())
        trimmed_key = text::trim(*key);
    if (trimmed_key)
        TRY(check_api_key(*trimmed_key));

    // The same check every later use makes, so a connection that could never be called is never stored.
    TRY(resolve_ai_preset(config, trimmed_key ? std::optional<std::string>(*trimmed_key) : std::nullopt).to_result());

    return add_connection(data, "ai", name, ai_config_json(config), trimmed_key);
}

Result<std::int64_t> ai_add_connection(DataState& data, std::string preset, std::string name, std::string base_url,
    std::optional<std::string> api_key)
{
    std::optional<std::string_view> key;
    if (api_key)
        key = *api_key;
    return create_ai_connection(data, preset, name, base_url, key);
}

}
