/*
 * Plain checks on request texts: the path match, header cleaning, the loopback Host test and a key
 * comparison.
 */
#include "mcp/mcp_http_rules.h"

#include <algorithm>

#include "core/text.h"

namespace welkinor {

bool is_mcp_path(std::string_view target)
{
    // With no '?', find gives npos and substr keeps the whole target; "/mcp?x=1" cuts to "/mcp",
    // while "/mcp/" fails.
    return target.substr(0, target.find('?')) == mcp_path;
}

std::string_view header_text(std::optional<std::string_view> value)
{
    if (!value)
        return {};
    // One byte outside the range blanks the whole value rather than trimming it.
    bool const visible = std::all_of(value->begin(), value->end(),
        [](char character) { return (character >= ' ' && character <= '~') || character == '\t'; });
    return visible ? *value : std::string_view();
}

bool is_loopback_host(std::string_view host)
{
    if (auto const colon = host.rfind(':'); colon != std::string_view::npos) {
        auto const port = host.substr(colon + 1);
        // An empty port also passes, so "localhost:" becomes "localhost"; "[::1]:80" cuts to
        // "[::1]" and is refused.
        if (std::all_of(port.begin(), port.end(), [](char character) { return character >= '0' && character <= '9'; }))
            host = host.substr(0, colon);
    }
    auto const lower = text::ascii_lower(host);
    return lower == "127.0.0.1" || lower == "localhost";
}

bool same_key_text(std::string_view given, std::string_view expected)
{
    // Equal lengths OR together every byte's XOR, so the loop runs to the end whatever the texts
    // hold.
    if (given.size() != expected.size())
        return false;
    unsigned char difference = 0;
    for (std::size_t index = 0; index < given.size(); ++index)
        difference |= static_cast<unsigned char>(given[index] ^ expected[index]);
    return difference == 0;
}

}
