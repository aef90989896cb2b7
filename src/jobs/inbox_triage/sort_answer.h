#pragma once

// Reading the model's sorting answer: a JSON array somewhere in its text, one object per mail.
// An answer that cannot be read never fails the run: the mails it does not sort are shown to
// the person with a fixed reason.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "jobs/inbox_triage/triage_mail.h"

namespace welkinor {

inline constexpr std::string_view fallback_reason = "the AI's answer could not be read, so it is shown to you";
inline constexpr std::size_t reason_words = 12;

struct SortAnswer {
    std::uint64_t id { 0 };
    MailBucket bucket { MailBucket::NeedsYou };
    bool reply { false };
    std::string reason;

    bool operator==(SortAnswer const&) const = default;
};

// The well-formed elements in their order, or none when the text holds no readable array (from
// its first "[" to its last "]"). Elements that lack "id" or "bucket", name another bucket or
// carry a key of the wrong type are dropped.
std::optional<std::vector<SortAnswer>> read_sort_answer(std::string_view answer);

struct SortResult {
    MailBucket bucket { MailBucket::NeedsYou };
    bool wants_reply { false };
    std::string reason;

    bool operator==(SortResult const&) const = default;
};

// The first element numbered `number`; without one, needs-you with the fallback reason. Only a
// needs-you mail wants a reply; the reason keeps its first 12 words.
SortResult sort_reason(std::optional<std::vector<SortAnswer>> const& answers, std::uint64_t number);

// The first `count` words of `text` (runs of white space separate them) joined by single spaces.
std::string first_words(std::string_view text, std::size_t count);

}
