#pragma once

// The fixed patterns that recognise automated mail: no-reply senders, receipts, security
// messages and unsubscribe footers. They are the whole vocabulary of the rule pre-sort and are
// not configurable.
//
// Each pattern is compiled on first use, once per process, and then searched from any number of
// threads at once. The engine runs in Unicode mode, so "\b" and case-insensitive matching treat
// accented letters as letters: "Invoiceé" is one word, not "Invoice" followed by a boundary.

#include <string_view>

struct pcre2_real_code_8;
struct pcre2_real_match_context_8;

namespace welkinor {

inline constexpr std::string_view security_mail_pattern
    = R"((?i)\b(verification code|security code|one-time (code|password)|2fa|two-factor|password reset|reset your password|new sign-?in|new login|sign-?in attempt|unusual activity|security alert|account (was )?(locked|suspended|compromised)|data breach|confirm your (email|account)|verify your (email|account))\b)";
inline constexpr std::string_view receipt_pattern
    = R"((?i)\b(receipt|invoice|factuur|payment (received|confirmation|failed|declined)|your (order|purchase|subscription|payment)|order confirmation|renewal|has been (charged|renewed|paid)|billing statement|your trial (ends|is ending))\b)";
inline constexpr std::string_view noreply_sender_pattern
    = R"((?i)^(no-?reply|noreply|do-?not-?reply|notifications?|alerts?|mailer-daemon|postmaster)[@.+-])";
inline constexpr std::string_view unsubscribe_pattern
    = R"((?i)\b(unsubscribe|uitschrijven|afmelden|manage (your )?(email )?preferences)\b)";

// One compiled pattern. Searching keeps its scratch state per call, so a shared instance needs
// no lock.
class MailPattern {
public:
    // The patterns are fixed texts of this program: one that does not compile is a defect of the
    // build, and the process stops with the engine's message.
    explicit MailPattern(std::string_view pattern);
    ~MailPattern();
    MailPattern(MailPattern const&) = delete;
    MailPattern& operator=(MailPattern const&) = delete;

    // Whether the pattern matches anywhere in `text`. Ill-formed UTF-8 never matches inside its
    // broken bytes but does not stop the search elsewhere; a search that hits the engine's match
    // limit counts as no match.
    bool is_match(std::string_view text) const;

private:
    pcre2_real_code_8* m_code { nullptr };
    pcre2_real_match_context_8* m_context { nullptr };
};

MailPattern const& security_mail_regex();
MailPattern const& receipt_regex();
MailPattern const& noreply_sender_regex();
MailPattern const& unsubscribe_regex();

}
