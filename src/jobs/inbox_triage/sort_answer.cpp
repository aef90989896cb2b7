/*
 * Reads the model's sorting answer and turns it into one result per mail. read_sort_answer cuts
 * the text from its first "[" to its last "]", parses that as JSON and keeps each element that
 * read_element accepts. sort_reason then looks up a mail's number among those elements and
 * shortens the reason with first_words. When an element or the whole answer fails to read, the
 * mail falls back to needs-you with the fixed reason.
 */
#include "jobs/inbox_triage/sort_answer.h"

#include <fmt/format.h>

#include "core/json.h"
#include "core/text.h"

namespace welkinor {

namespace {

// A present key of the wrong type drops the whole element: "reply": "yes" loses its bucket too. An
// absent "reply" or "reason" keeps its default.
std::optional<SortAnswer> read_element(json::Json const& element)
{
    if (!element.is_object())
        return std::nullopt;
    SortAnswer answer;
    auto const id = element.find("id");
    // The reader reads every integer that is not negative as unsigned.
    if (id == element.end() || !id->is_number_unsigned())
        return std::nullopt;
    answer.id = id->get<std::uint64_t>();
    auto const bucket = element.find("bucket");
    if (bucket == element.end() || !bucket->is_string())
        return std::nullopt;
    auto const& word = bucket->get_ref<std::string const&>();
    if (word == "needs_you")
        answer.bucket = MailBucket::NeedsYou;
    else if (word == "worth_knowing")
        answer.bucket = MailBucket::WorthKnowing;
    else if (word == "handled")
        answer.bucket = MailBucket::Handled;
    else
        return std::nullopt;
    if (auto const reply = element.find("reply"); reply != element.end()) {
        if (!reply->is_boolean())
            return std::nullopt;
        answer.reply = reply->get<bool>();
    }
    if (auto const reason = element.find("reason"); reason != element.end()) {
        if (!reason->is_string())
            return std::nullopt;
        answer.reason = reason->get<std::string>();
    }
    return answer;
}

}

std::optional<std::vector<SortAnswer>> read_sort_answer(std::string_view answer)
{
    // For "Sorted: [{...}, {...}] done" the slice is the array alone. A text whose only "]" comes
    // before its "[" gives first >= last and reads as none.
    auto const first = answer.find('[');
    auto const last = answer.rfind(']');
    if (first == std::string_view::npos || last == std::string_view::npos || first >= last)
        return std::nullopt;
    auto parsed = json::parse(answer.substr(first, last - first + 1));
    if (parsed.is_error() || !parsed->is_array())
        return std::nullopt;
    std::vector<SortAnswer> answers;
    // Bad elements are skipped, so an array of only bad elements gives an empty vector, not none;
    // every mail then falls back.
    for (auto const& element : parsed.value()) {
        if (auto read = read_element(element))
            answers.push_back(std::move(*read));
    }
    return answers;
}

std::string first_words(std::string_view text, std::size_t count)
{
    std::vector<std::string_view> words;
    auto rest = text::trim(text);
    // first_words("  a  b\tc ", 2) gives "a b".
    while (!rest.empty() && words.size() < count) {
        // The word runs up to the next white space; trim_start finds where that run ends.
        std::size_t end = 0;
        while (end < rest.size()) {
            auto const tail = rest.substr(end);
            // trim_start shortens the tail only when it begins with white space, which ends the
            // word.
            if (text::trim_start(tail).size() != tail.size())
                break;
            // Step over one code point (or one ill-formed byte).
            end += std::max<std::size_t>(1, text::cut(tail, 1).size());
        }
        words.push_back(rest.substr(0, end));
        rest = text::trim_start(rest.substr(end));
    }
    return fmt::format("{}", fmt::join(words, " "));
}

SortResult sort_reason(std::optional<std::vector<SortAnswer>> const& answers, std::uint64_t number)
{
    if (answers) {
        for (auto const& answer : *answers) {
            if (answer.id != number)
                continue;
            // A reply asked for on a worth-knowing or handled mail is dropped.
            return SortResult { answer.bucket, answer.reply && answer.bucket == MailBucket::NeedsYou,
                first_words(answer.reason, reason_words) };
        }
    }
    return SortResult { MailBucket::NeedsYou, false, std::string(fallback_reason) };
}

}
