// The model's sorting answer on arbitrary text: it must never crash, only well-formed elements
// survive, and every mail gets a bucket, a reply flag only for needs-you, and at most twelve words.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "fuzz_check.h"
#include "core/text.h"
#include "jobs/inbox_triage/sort_answer.h"

using namespace welkinor;

namespace {

std::size_t words(std::string_view text)
{
    std::size_t count = 0;
    bool in_word = false;
    for (char const c : text) {
        bool const space = c == ' ';
        if (!space && !in_word)
            ++count;
        in_word = !space;
    }
    return count;
}

}

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    std::string_view const text(reinterpret_cast<char const*>(data), size);
    auto const answers = read_sort_answer(text);
    if (answers) {
        // An array was found between a "[" and a later "]".
        check(text.find('[') < text.rfind(']'));
    }
    for (std::uint64_t number = 0; number <= 11; ++number) {
        auto const result = sort_reason(answers, number);
        check(!result.wants_reply || result.bucket == MailBucket::NeedsYou);
        if (result.reason != fallback_reason)
            check(words(result.reason) <= reason_words);
        check(text::trim(result.reason).size() == result.reason.size());
    }
    return 0;
}
