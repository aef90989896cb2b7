/*
 * Reads the two Microsoft sign-in settings through the shared database and checks an authority
 * address before any sign-in uses it. Read failures become "no value", and only
 * `check_ms_authority` rejects an unusable authority.
 */
#include "mail/microsoft_client_id.h"

#include "core/http_client.h"
#include "core/text.h"
#include "data/settings.h"

namespace welkinor {

namespace {

std::optional<std::string> read_setting(DataState& data, char const* key)
{
    // The lookup runs inside `data.db.with`; a database error gives no value, the same as an unset
    // key.
    auto stored = data.db.with([key](Database& database) { return get_setting(database, key); });
    if (stored.is_error())
        return std::nullopt;
    return stored.release_value();
}

}

std::optional<std::string> ms_client_id(DataState& data)
{
    auto const stored = read_setting(data, "ms.client_id");
    if (!stored)
        return std::nullopt;
    auto const trimmed = text::trim(*stored);
    if (trimmed.empty())
        return std::nullopt;
    return std::string(trimmed);
}

std::string ms_authority(DataState& data, std::string_view default_authority)
{
    // A stored value is returned untrimmed and unchecked, even when blank; a blank one later fails
    // `check_ms_authority` because it has no "://".
    return read_setting(data, "ms.authority").value_or(std::string(default_authority));
}

Result<void> check_ms_authority(std::string const& authority)
{
    Error const not_web { "The Microsoft sign-in address (the setting ms.authority) is not a web address." };
    auto const scheme_end = authority.find("://");
    if (scheme_end == std::string::npos || !url_host(authority))
        return not_web;
    // A fragment would swallow the query of every address built on it; such an authority is no endpoint.
    if (authority.find('#') != std::string::npos)
        return not_web;
    auto const scheme = text::ascii_lower(std::string_view(authority).substr(0, scheme_end));
    if (scheme == "https")
        return ok();
    if (scheme == "http" && names_this_computer(authority))
        return ok();
    // Plain http to any other host gets its own message rather than the generic one.
    if (scheme == "http") {
        return Error { "The Microsoft sign-in address (the setting ms.authority) must use https: plain http is "
                       "allowed only on this computer." };
    }
    return not_web;
}

}
