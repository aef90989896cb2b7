// Outside text the assistant connector meets: a Host header value and mail text handed to an
// assistant. Whatever the bytes, the host rule never accepts anything but the two loopback names
// (with an optional port), and the wrapped text holds exactly one closing tag, its own, at its end.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "core/text.h"
#include "core/untrusted_tags.h"
#include "mcp/mcp_http_rules.h"
#include "mcp/tool_texts.h"

using namespace welkinor;

namespace {

std::size_t closing_tags(std::string_view text)
{
    std::size_t count = 0;
    std::size_t from = 0;
    while (auto const tag = find_untrusted_tag(text, from)) {
        if (tag->closing)
            ++count;
        from = tag->end;
    }
    return count;
}

}

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    std::string_view const input(reinterpret_cast<char const*>(data), size);

    auto const host = header_text(input.substr(0, input.find('\n')));
    if (is_loopback_host(host)) {
        auto const name = text::ascii_lower(host.substr(0, host.rfind(':') == std::string_view::npos ? host.size() : host.rfind(':')));
        check(name == "127.0.0.1" || name == "localhost");
    }

    auto const wrapped = wrap_untrusted(input);
    check(wrapped.starts_with(untrusted_text_open));
    check(wrapped.ends_with(untrusted_text_close));
    check(closing_tags(wrapped) == 1);
    return 0;
}
