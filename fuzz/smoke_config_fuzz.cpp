// Smoke mode's config.json reader on arbitrary bytes: it must never crash or throw, and what it
// reads must read back the same from its own JSON form.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "app/smoke_dry_run.h"
#include "core/json.h"

using namespace welkinor;

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    std::string_view const text(reinterpret_cast<char const*>(data), size);
    auto const config = read_smoke_config(text);
    if (config.is_error())
        return 0;
    json::OrderedJson written = json::OrderedJson::object();
    written["email"] = config->email;
    written["password"] = config->password;
    written["imap_port"] = config->imap_port;
    written["smtp_port"] = config->smtp_port;
    written["ai_base_url"] = config->ai_base_url;
    auto const again = read_smoke_config(json::dump(written));
    if (again.is_error() || again->email != config->email || again->password != config->password
        || again->imap_port != config->imap_port || again->smtp_port != config->smtp_port
        || again->ai_base_url != config->ai_base_url)
        std::abort();
    return 0;
}
