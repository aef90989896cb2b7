// The modified UTF-7 reader of folder names on arbitrary bytes: it must never crash, what it
// accepts is valid UTF-8, a name without "&" reads as itself, and the shown label is decoded or the name as sent,
// without control characters or direction marks.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/text.h"
#include "fuzz_check.h"
#include "mail/folder_names.h"

using namespace welkinor;

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    std::string_view const bytes(reinterpret_cast<char const*>(data), size);
    auto const decoded = decode_modified_utf7(bytes);
    if (decoded) {
        check(text::is_valid_utf8(*decoded));
        if (bytes.find('&') == std::string_view::npos)
            check(*decoded == bytes);
        // Every character comes from at least one byte ("&-" gives one byte from two).
        check(text::code_point_length(*decoded) <= size);
    }
    // The first line as a prefix, the rest as the name.
    auto const newline = bytes.find('\n');
    auto const prefix = newline == std::string_view::npos ? std::string_view {} : bytes.substr(0, newline);
    auto const name = newline == std::string_view::npos ? bytes : bytes.substr(newline + 1);
    auto const label = folder_label(name, prefix);
    // Decoded text, or what the server sent (less the prefix) when it is not modified UTF-7:
    // bytes that are not UTF-8 can only come from a name that has some.
    check(text::is_valid_utf8(label) || std::any_of(name.begin(), name.end(), [](char c) { return (c & 0x80) != 0; }));
    // Never a control character or a direction mark.
    for (std::size_t offset = 0; offset < label.size();) {
        auto const unit = text::decode(label, offset);
        check(!unit.valid || !replaced_in_labels(unit.code_point));
        offset += unit.length;
    }
    return 0;
}
