#pragma once

// The rules an AI-written reminder must keep before it may be used. The model writes the
// placeholders [INVOICE], [AMOUNT] and [DUE DATE] in place of facts; a draft that writes a fact
// itself (an amount, a date, a link, an address, an account number) or invents another
// placeholder is not used, and the standard wording of its stage goes out instead.

#include <string>
#include <string_view>
#include <variant>

namespace welkinor {

inline constexpr std::string_view invoice_placeholder = "[INVOICE]";
inline constexpr std::string_view amount_placeholder = "[AMOUNT]";
inline constexpr std::string_view due_date_placeholder = "[DUE DATE]";

inline constexpr std::string_view reminder_amount_pattern = R"(\d[.,]\d|[€$£¥₹])";
inline constexpr std::string_view reminder_date_pattern
    = R"((?i)\b\d{1,4}[-/.]\d{1,2}[-/.]\d{1,4}\b|\b(19|20)\d\d\b|\b\d{1,2}(st|nd|rd|th)?\s+(jan|feb|mar|apr|may|jun|jul|aug|sep|oct|nov|dec))";
inline constexpr std::string_view reminder_account_number_pattern = R"(\b[A-Z]{2}\d{2}\s?[A-Z0-9]{4})";
// A placeholder with a digit against it (or, for the invoice number, a letter) would be filled
// into a different fact: "[AMOUNT]0" reads €10.000, "[INVOICE]7" makes D-01 into D-017.
inline constexpr std::string_view glued_amount_pattern = R"(\d\[AMOUNT\]|\[AMOUNT\]\d)";
inline constexpr std::string_view glued_invoice_pattern = R"([\p{L}\d]\[INVOICE\]|\[INVOICE\][\p{L}\d])";
inline constexpr std::string_view glued_due_date_pattern = R"(\d\[DUE DATE\]|\[DUE DATE\]\d)";

// The draft, trimmed, to be filled in and sent.
struct AcceptedDraft {
    std::string body;
    bool operator==(AcceptedDraft const&) const = default;
};
// Why the draft is not used, for the run's log.
struct RejectedDraft {
    std::string_view reason;
    bool operator==(RejectedDraft const&) const = default;
};
using DraftCheck = std::variant<AcceptedDraft, RejectedDraft>;

// The checks in their fixed order; the first that hits names the reason. `currency` is the
// invoice's code: written as a word of its own (case counts) it is an amount.
DraftCheck check_reminder_draft(std::string_view answer, std::string_view currency);

// `\b{code}\b` with every pattern metacharacter of the code escaped.
std::string currency_word_pattern(std::string_view currency);

}
