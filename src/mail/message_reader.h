#pragma once

// A fetched message as a plain record of owned texts, for the inbox triage job: who sent it,
// what it is about, the readable body, and the signals of automated mail.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace welkinor {

// Every text is valid UTF-8; lengths and limits count code points.
struct ReadMessage {
    std::uint32_t uid { 0 };
    // Addresses as the header writes them: a domain in its ASCII ("xn--") form stays so, since
    // only that form can be sent to; a display may decode it.
    std::optional<std::string> from_address;
    std::optional<std::string> from_name;
    std::optional<std::string> reply_to;
    std::string subject;
    // RFC 3339 with the header's own offset ("Z" for a zero offset).
    std::optional<std::string> date;
    // Ids in one pair of angle brackets.
    std::optional<std::string> message_id;
    std::vector<std::string> references;
    // The body without quoted history and signature, at most 8000 code points.
    std::string text;
    // The first 1500 code points of the whole body, before anything is cut.
    std::string body_head;
    std::vector<std::string> attachments;
    std::optional<std::string> precedence;
    bool list_unsubscribe { false };
    bool list_id { false };
    bool unsubscribe_in_text { false };
    bool auto_submitted { false };

    bool operator==(ReadMessage const&) const = default;
};

// How much of the message the caller fetched.
enum class FetchedPart : unsigned char {
    Whole,
    // The header block only (the message was too large to fetch whole).
    HeaderOnly,
};

inline constexpr std::string_view unreadable_message_subject = "(could not read this message)";
inline constexpr std::string_view header_only_text
    = "(This message is too large to read; only its sender and subject were looked at.)";
inline constexpr std::size_t body_head_limit = 1500;
// How far from the end of the body the unsubscribe wording is looked for.
inline constexpr std::size_t unsubscribe_tail_limit = 2500;

// Reads one fetched message. It never fails and never throws: bytes that are not a message give
// a record whose subject is `unreadable_message_subject` and which holds nothing but the UID.
// Header fields are those of the top-level message; where one occurs more than once the last
// occurrence counts.
ReadMessage read_message(std::uint32_t uid, std::string_view raw, FetchedPart part);

// Message ids in one form: trimmed, every "<" at the start and ">" at the end removed, then
// wrapped in one pair of angle brackets.
std::string normalise_message_id(std::string_view id);

}
