#include "mail/microsoft_client_id.h"

#include "core/text.h"
#include "data/settings.h"

namespace welkinor {

namespace {

std::optional<std::string> read_setting(DataState& data, char const* key)
{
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
    return read_setting(data, "ms.authority").value_or(std::string(default_authority));
}

}
