// The IMAP response reader on arbitrary bytes: it must never crash, and what it accepts must
// be one of the three response shapes with the fields that shape carries.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "fuzz_check.h"
#include "mail/imap_response.h"

using namespace welkinor;

namespace {

std::size_t count_values(std::vector<ImapValue> const& values)
{
    std::size_t count = values.size();
    for (auto const& value : values) {
        check(value.kind == ImapValue::Kind::List || value.items.empty());
        count += count_values(value.items);
    }
    return count;
}

}

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    std::string_view const bytes(reinterpret_cast<char const*>(data), size);
    (void)imap_literal_at_end(bytes.substr(0, bytes.find('\n')));

    auto const response = parse_imap_response(bytes);
    if (response.is_error())
        return 0;
    auto const& value = response.value();
    switch (value.kind) {
    case ImapResponse::Kind::Tagged:
        check(!value.tag.empty());
        check(value.keyword == "OK" || value.keyword == "NO" || value.keyword == "BAD");
        check(value.data.empty());
        break;
    case ImapResponse::Kind::Untagged:
        check(value.tag.empty() && !value.keyword.empty());
        check(!value.is_status() || value.number || value.data.empty());
        break;
    case ImapResponse::Kind::Continuation:
        check(value.tag.empty() && value.keyword.empty() && value.data.empty());
        break;
    }
    // Every value came out of the input, so there cannot be more values than bytes.
    check(count_values(value.data) <= size);
    return 0;
}
