// The first words of a mail's text and the cut at a character's end beneath them, on arbitrary
// bytes (the first byte is the limit, the rest the text): neither may crash or read past the end;
// the cut is a prefix within the limit that ends where a character as a person sees it ends, and
// the first words are valid UTF-8 on one line, within the limit and its "…".

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/text.h"
#include "fuzz_check.h"

using namespace welkinor;

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    if (size == 0)
        return 0;
    std::size_t const limit = data[0];
    std::string_view const text(reinterpret_cast<char const*>(data + 1), size - 1);

    auto const kept = text::cut_at_grapheme_boundary(text, limit);
    check(text.substr(0, kept.size()) == kept);
    check(text::cut(text, limit).substr(0, kept.size()) == kept);
    check(text::code_point_length(text) > limit || kept == text);
    // A prefix that ends at a boundary is its own longest cut, and a larger limit keeps at least
    // as much.
    check(text::cut_at_grapheme_boundary(text, text::code_point_length(kept)) == kept);
    check(text::cut_at_grapheme_boundary(text, limit + 1).substr(0, kept.size()) == kept);

    auto const words = text::first_words(text, limit);
    check(text::is_valid_utf8(words));
    check(text::code_point_length(words) <= limit + 1);
    check(!text::has_control_character(words));
    check(words.empty() || (words.front() != ' ' && words.back() != ' '));
    return 0;
}
