/*
 * Reads and writes an AI connection's stored configuration and resolves it into a ResolvedAi.
 * resolve_ai_connection loads the connection rows and finds the one with this id and kind "ai". It
 * then reads that row's config and fetches its key from the credential store. Both go to
 * resolve_ai_preset, which checks them against the preset table alone. Its checks run in this
 * order: preset known, address present, web scheme, key present, then locality and trimming. Every
 * failure on the database path becomes OtherError carrying the underlying text.
 */
#include "ai/ai_resolve.h"

#include <algorithm>

#include "core/http_client.h"
#include "core/text.h"
#include "data/connections.h"

namespace welkinor {

namespace {

using ai_error::OtherError;

// Requests go out through an HTTP client limited to these two; anything else (file:, ftp:, ...)
// is refused when the connection is checked rather than failing obscurely at the first call.
bool has_web_scheme(std::string_view address)
{
    auto const lowered = text::ascii_lower(address.substr(0, std::min<std::size_t>(address.size(), 8)));
    return lowered.starts_with("http://") || lowered.starts_with("https://");
}

}

Result<AiConfig> read_ai_config(std::string_view text)
{
    auto document = TRY(json::parse_record(text));
    AiConfig config;
    json::Record record = document.record();
    // Binds both fields first; read then checks them all at once and names the type in its error.
    record.field("preset", config.preset).field("baseUrl", config.base_url);
    TRY(record.read("struct AiConfig"));
    return config;
}

std::string ai_config_json(AiConfig const& config)
{
    json::OrderedJson value = json::OrderedJson::object();
    value["preset"] = config.preset;
    value["baseUrl"] = config.base_url;
    return json::dump(value);
}

AiResult<ResolvedAi> resolve_ai_preset(AiConfig const& config, std::optional<std::string> key)
{
    auto const* preset = find_ai_preset(config.preset);
    // Only an excerpt of the unknown id is quoted, so a long stored text cannot flood the message.
    if (!preset)
        return OtherError { fmt::format("unknown provider '{}'", text::excerpt(config.preset)) };

    auto const own = text::trim(config.base_url);
    // A connection's own address wins when it is nonblank after trimming; otherwise the preset's
    // default is used. A custom connection with a blank address ends up empty here and fails as
    // "no address".
    std::string_view const candidate = own.empty() ? preset->base_url : own;
    if (candidate.empty())
        return OtherError { "this connection has no address" };
    if (!has_web_scheme(candidate))
        return OtherError { "this connection's address must start with http:// or https://" };

    // An empty key counts as missing. Presets that need no key accept none.
    if (preset->needs_key && (!key || key->empty()))
        return OtherError { "this provider needs an API key" };

    bool local = preset->local;
    // A custom connection's locality comes from its address. Every other preset uses the table's
    // flag.
    if (preset->id == "custom")
        local = names_this_computer(std::string(candidate));

    auto base = candidate;
    // Strips every trailing slash, so ".../v1//" becomes ".../v1". This keeps the base_url rule of
    // never ending in "/".
    while (base.ends_with('/'))
        base.remove_suffix(1);

    return ResolvedAi {
        .preset = std::string(preset->id),
        .base_url = std::string(base),
        .key = std::move(key),
        .timeout = local ? local_ai_timeout : remote_ai_timeout,
        .wire = preset->wire,
        .local = local,
    };
}

AiResult<ResolvedAi> resolve_ai_connection(DataState& data, std::int64_t connection_id)
{
    // Loads every connection row and scans them linearly.
    auto connections = load_connections(data);
    if (connections.is_error())
        return OtherError { connections.release_error().text };
    auto const found = std::find_if(connections->begin(), connections->end(),
        [&](ConnectionRow const& row) { return row.id == connection_id && row.kind == "ai"; });
    if (found == connections->end())
        return OtherError { std::string(ai_connection_gone_text) };

    auto config = read_ai_config(found->config_json);
    if (config.is_error())
        return OtherError { config.release_error().text };

    auto key = connection_secret(data, connection_id);
    if (key.is_error())
        return OtherError { key.release_error().text };

    return resolve_ai_preset(config.value(), key.release_value());
}

}
