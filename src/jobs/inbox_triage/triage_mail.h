#pragma once

// One mail of a triage run as the later steps see it, and the rule pre-sort that makes it:
// security mail, then automated mail (receipts, newsletters, notifications), else personal mail
// for the model to sort.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mail/message_reader.h"

namespace welkinor {

enum class MailCategory : unsigned char {
    Security,
    Receipt,
    Newsletter,
    Notification,
    Personal,
};

enum class MailBucket : unsigned char {
    NeedsYou,
    WorthKnowing,
    Handled,
};

// How the rules recognised automated mail; tidying moves only what headers or the sender show.
enum class AutomatedBy : unsigned char {
    // Not automated (security and personal mail).
    Nothing,
    // A list or bulk header, Auto-Submitted, or a no-reply sender.
    HeadersOrSender,
    // Only unsubscribe wording in the text: it may be a person's mail and stays in the inbox.
    WordingOnly,
};

std::string_view category_word(MailCategory category);
std::string_view bucket_word(MailBucket bucket);

struct TriageMail {
    std::uint32_t uid { 0 };
    // The sender's address, empty when the message has none.
    std::string from;
    std::optional<std::string> from_name;
    std::string subject;
    MailCategory category { MailCategory::Personal };
    // None until the model sorts a personal mail.
    std::optional<MailBucket> bucket;
    std::string reason;
    bool wants_reply { false };
    // A reply is waiting, or was proposed in this run.
    bool drafted { false };
    // The replies to it that wait for the person after this run's drafts (not one the trust rule
    // sent), by approval id: one mail delivered twice is two mails of the run with one reply.
    std::vector<std::int64_t> waiting_replies;
    AutomatedBy automated_by { AutomatedBy::Nothing };
};

// A mail of the run with the parsed message it came from; the run keeps them in ascending UID order.
struct TriageEntry {
    ReadMessage message;
    TriageMail mail;
};

inline constexpr std::string_view security_reason = "a security mail: check it was you";
inline constexpr std::size_t rule_text_limit = 1500;

TriageMail rule_sort(ReadMessage const& message);

}
