#include "jobs/invoice_chasing/reminder_checks.h"

#include "core/text.h"
#include "mail/mail_rules.h"

namespace welkinor {

namespace {

MailPattern const& amount_regex()
{
    static MailPattern const pattern(reminder_amount_pattern);
    return pattern;
}

MailPattern const& date_regex()
{
    static MailPattern const pattern(reminder_date_pattern);
    return pattern;
}

MailPattern const& account_number_regex()
{
    static MailPattern const pattern(reminder_account_number_pattern);
    return pattern;
}

MailPattern const& glued_amount_regex()
{
    static MailPattern const pattern(glued_amount_pattern);
    return pattern;
}

MailPattern const& glued_invoice_regex()
{
    static MailPattern const pattern(glued_invoice_pattern);
    return pattern;
}

MailPattern const& glued_due_date_regex()
{
    static MailPattern const pattern(glued_due_date_pattern);
    return pattern;
}

bool is_ascii_alphanumeric(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

bool names_currency(std::string_view text, std::string_view currency)
{
    // The pattern engine refuses ill-formed UTF-8 in a pattern; such a code is passed over, as
    // is any code whose pattern would not build.
    if (!text::is_valid_utf8(currency))
        return false;
    MailPattern const word(currency_word_pattern(currency));
    return word.is_match(text);
}

}

std::string currency_word_pattern(std::string_view currency)
{
    std::string pattern = R"(\b)";
    for (char const c : currency) {
        // A backslash before any ASCII character that is not a letter or digit always means that
        // character itself; bytes of other characters stand for themselves.
        if (static_cast<unsigned char>(c) < 0x80 && !is_ascii_alphanumeric(c))
            pattern += '\\';
        pattern += c;
    }
    pattern += R"(\b)";
    return pattern;
}

DraftCheck check_reminder_draft(std::string_view answer, std::string_view currency)
{
    auto const draft = std::string(text::trim(answer));
    if (draft.find(amount_placeholder) == std::string::npos || draft.find(invoice_placeholder) == std::string::npos)
        return RejectedDraft { "it left out the amount or the invoice number" };
    auto const lowered = text::lower(draft);
    if (lowered.find("http") != std::string::npos || lowered.find("www.") != std::string::npos)
        return RejectedDraft { "it wrote a link" };
    if (draft.find('@') != std::string::npos)
        return RejectedDraft { "it wrote an address" };
    if (glued_amount_regex().is_match(draft))
        return RejectedDraft { "it wrote an amount" };
    if (glued_invoice_regex().is_match(draft))
        return RejectedDraft { "it wrote an invoice number" };
    // The placeholders go first, so digits on both sides of one meet ("1[AMOUNT].5" is 1.5).
    auto rest = text::replace_all(draft, amount_placeholder, "");
    rest = text::replace_all(rest, invoice_placeholder, "");
    rest = text::replace_all(rest, due_date_placeholder, "");
    if (amount_regex().is_match(rest) || names_currency(rest, currency))
        return RejectedDraft { "it wrote an amount" };
    if (date_regex().is_match(rest) || glued_due_date_regex().is_match(draft))
        return RejectedDraft { "it wrote a date" };
    if (account_number_regex().is_match(rest))
        return RejectedDraft { "it wrote an account number" };
    if (rest.find('[') != std::string::npos)
        return RejectedDraft { "it used a placeholder Welkinor does not know" };
    return AcceptedDraft { draft };
}

}
