/*
 * Checks check_reminder_draft, which takes the model's answer and the invoice currency and returns
 * either an AcceptedDraft with a trimmed body or a RejectedDraft with one reason. [INVOICE],
 * [AMOUNT] and [DUE DATE] stand for facts the job fills in itself. Drafts are refused when they
 * leave out the invoice or amount placeholder, or when they write links, addresses, amounts,
 * dates, account numbers or unknown placeholders. The first rule that fails gives the reason.
 */
#include <gtest/gtest.h>

#include "jobs/invoice_chasing/reminder_checks.h"

namespace welkinor {
namespace {

TEST(ReminderChecks, EachRuleRejectsWithItsReasonInTheFixedOrder)
{
    struct Case {
        std::string answer;
        std::string currency;
        char const* reason; // none: accepted
    };
    // [DUE DATE] is optional: only the invoice and amount placeholders are required.
    std::string const ok = "Hi Jane,\n\nInvoice [INVOICE] for [AMOUNT] was due on [DUE DATE].\n\nBest regards,\nSam";
    // A currency counts as written when its symbol or its upper-case code appears; lower case or a
    // longer word such as EUROS passes. A digit on either side of a placeholder, a non-ASCII digit
    // included, is refused as that placeholder's kind of fact, and for [INVOICE] a letter is too.
    // Punctuation, or a trailing letter after [AMOUNT], is allowed. Years, slashed dates, ordinals
    // and day-and-month are refused as dates, but 3rd of March passes. Account numbers are matched
    // only in upper case.
    Case const cases[] {
        { ok, "EUR", nullptr },
        { "[INVOICE] [AMOUNT]", "EUR", nullptr },
        { "", "EUR", "it left out the amount or the invoice number" },
        { "[AMOUNT] due [DUE DATE]", "EUR", "it left out the amount or the invoice number" },
        { "[INVOICE] due [DUE DATE]", "EUR", "it left out the amount or the invoice number" },
        { "[INVOICE] [AMOUNT] see HTTPS://pay", "EUR", "it wrote a link" },
        { "[INVOICE] [AMOUNT] see Www.pay.example", "EUR", "it wrote a link" },
        // The link test comes first; an address wins over a later date.
        { "[INVOICE] [AMOUNT] mail me@x 2024", "EUR", "it wrote an address" },
        { "[INVOICE] [AMOUNT] that is 12.50", "EUR", "it wrote an amount" },
        { "[INVOICE] [AMOUNT] that is 12,50", "EUR", "it wrote an amount" },
        { "[INVOICE] [AMOUNT] in €", "EUR", "it wrote an amount" },
        { "[INVOICE] [AMOUNT] in ₹", "INR", "it wrote an amount" },
        { "[INVOICE] [AMOUNT] in EUR", "EUR", "it wrote an amount" },
        { "[INVOICE] [AMOUNT] in eur", "EUR", nullptr },
        { "[INVOICE] [AMOUNT] in EUROS", "EUR", nullptr },
        // Placeholders go before the amount test: digits on both sides meet.
        { "[INVOICE] 1[AMOUNT].5", "EUR", "it wrote an amount" },
        // A digit against a placeholder would change the filled fact; for the number a letter too.
        { "[INVOICE] [AMOUNT]0", "EUR", "it wrote an amount" },
        { "[INVOICE] 9[AMOUNT]", "EUR", "it wrote an amount" },
        { "[INVOICE] [AMOUNT]٣", "EUR", "it wrote an amount" },
        { "[INVOICE]7 [AMOUNT]", "EUR", "it wrote an invoice number" },
        { "No[INVOICE] [AMOUNT]", "EUR", "it wrote an invoice number" },
        { "[INVOICE]b [AMOUNT]", "EUR", "it wrote an invoice number" },
        { "[INVOICE]é [AMOUNT]", "EUR", "it wrote an invoice number" },
        { "[INVOICE] [AMOUNT] by [DUE DATE]5", "EUR", "it wrote a date" },
        { "[INVOICE] [AMOUNT] by 1[DUE DATE]", "EUR", "it wrote a date" },
        { "#[INVOICE]: [AMOUNT], (due [DUE DATE]).", "EUR", nullptr },
        { "[INVOICE] [AMOUNT]s", "EUR", nullptr },
        { "[INVOICE] [AMOUNT] since 2024", "EUR", "it wrote a date" },
        { "[INVOICE] [AMOUNT] since 3/4/25", "EUR", "it wrote a date" },
        { "[INVOICE] [AMOUNT] since 3rd March", "EUR", "it wrote a date" },
        { "[INVOICE] [AMOUNT] since 12 dec", "EUR", "it wrote a date" },
        { "[INVOICE] [AMOUNT] since 3rd of March", "EUR", nullptr },
        { "[INVOICE] [AMOUNT] to GB29 NWBK", "EUR", "it wrote an account number" },
        { "[INVOICE] [AMOUNT] to DE44 5001", "EUR", "it wrote an account number" },
        { "[INVOICE] [AMOUNT] to gb29 nwbk", "EUR", nullptr },
        { "Dear [Name], [INVOICE] [AMOUNT]", "EUR", "it used a placeholder Welkinor does not know" },
        { "[INVOICE] [AMOUNT] [DUE  DATE]", "EUR", "it used a placeholder Welkinor does not know" },
        // A code with pattern characters is matched as itself; an ill-formed code is passed over.
        { "[INVOICE] [AMOUNT] A.B", "A.B", "it wrote an amount" },
        { "[INVOICE] [AMOUNT] AxB", "A.B", nullptr },
        { "[INVOICE] [AMOUNT] ok", "\xFF", nullptr },
    };
    // Prints the rejection reason when a case meant to pass is refused.
    for (auto const& [answer, currency, reason] : cases) {
        auto const checked = check_reminder_draft(answer, currency);
        if (reason) {
            ASSERT_TRUE(std::holds_alternative<RejectedDraft>(checked)) << answer;
            EXPECT_EQ(std::get<RejectedDraft>(checked).reason, reason) << answer;
        } else {
            ASSERT_TRUE(std::holds_alternative<AcceptedDraft>(checked))
                << answer << ": " << std::get<RejectedDraft>(checked).reason;
        }
    }
}

TEST(ReminderChecks, AnAcceptedDraftIsTrimmed)
{
    // Leading newlines and spaces and a trailing ideographic space U+3000 with its newline are
    // trimmed; the inner blank line stays.
    auto const checked = check_reminder_draft("\n  Hi,\n\n[INVOICE] for [AMOUNT].\u3000\n", "EUR");
    ASSERT_TRUE(std::holds_alternative<AcceptedDraft>(checked));
    EXPECT_EQ(std::get<AcceptedDraft>(checked).body, "Hi,\n\n[INVOICE] for [AMOUNT].");
}

}
}
