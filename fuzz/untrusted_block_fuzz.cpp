// A mail with arbitrary text in every field, written into a prompt: whatever the sender wrote,
// the prompt holds exactly one untrusted block, opened at its start and closed at its end.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "core/text.h"
#include "jobs/inbox_triage/untrusted_email.h"

using namespace welkinor;

namespace {

std::size_t skip_spaces(std::string_view text, std::size_t position)
{
    while (position < text.size() && (text[position] == ' ' || text[position] == '\t' || text[position] == '\n'))
        ++position;
    return position;
}

// Markers the model could read as ours: "<", spaces, an optional "/", spaces, then the tag's
// name in any letter case.
std::size_t markers(std::string_view text)
{
    auto const lower = text::ascii_lower(text);
    std::size_t count = 0;
    for (auto at = lower.find('<'); at != std::string::npos; at = lower.find('<', at + 1)) {
        auto position = skip_spaces(lower, at + 1);
        if (position < lower.size() && lower[position] == '/')
            position = skip_spaces(lower, position + 1);
        if (std::string_view(lower).substr(position).starts_with("untrusted_email"))
            ++count;
    }
    return count;
}

}

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    std::string_view const input(reinterpret_cast<char const*>(data), size);
    // The first bytes go to the header fields, the rest is the body.
    auto const cut = input.size() / 4;
    ReadMessage message;
    message.from_name = std::string(input.substr(0, cut));
    message.subject = std::string(input.substr(cut, cut));
    message.text = std::string(input.substr(2 * cut));
    auto const prompt = format_email_for_prompt(message, 3, 2500);
    check(prompt.starts_with("<untrusted_email id=\"3\">\n"));
    check(prompt.ends_with("\n</untrusted_email>"));
    check(markers(prompt) == 2);
    return 0;
}
