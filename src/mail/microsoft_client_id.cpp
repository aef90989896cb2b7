#include "mail/microsoft_client_id.h"

#include "core/text.h"
#include "data/settings.h"

namespace welkinor {

std::optional<std::string> ms_client_id(DataState& data)
{
    auto const stored = data.db.with([](Database& database) { return get_setting(database, "ms.client_id"); });
    if (stored.is_error() || !stored.value())
        return std::nullopt;
    auto const trimmed = text::trim(*stored.value());
    if (trimmed.empty())
        return std::nullopt;
    return std::string(trimmed);
}

}
