/*
 * Checks that filling a reminder writes the due date as day, month name and year, and replaces
 * [INVOICE], [AMOUNT] and [DUE DATE] wherever each occurs and as often as it occurs, while
 * placeholders in any other letter case are left alone. It also checks that the body's outer
 * blanks are trimmed and that an invoice link adds a payment paragraph after the text that
 * precedes the sign-off. An invoice without a due date reads "its due date".
 */
#include <gtest/gtest.h>

#include "jobs/invoice_chasing/reminder_fill.h"

namespace welkinor {
namespace {

// Only the link and the due date vary between cases. The amount 500000 in "jpy" fills as ¥500,000,
// so this currency's amount is shown in whole units.
Invoice invoice_with(std::optional<std::string> link, std::optional<CalendarDate> due)
{
    return Invoice { "stripe", "in_1", "INV-7", "Jane", "jane@example.com", 500000, "jpy", due, true, std::move(link) };
}

TEST(ReminderFill, FactsAreFilledEverywhereAndTheLinkBecomesThePenultimateParagraph)
{
    CalendarDate const due { std::chrono::year { 2025 } / 3 / 5 };
    EXPECT_EQ(reminder_date_text(due), "5 March 2025");
    EXPECT_EQ(reminder_date_text(CalendarDate { std::chrono::year { 2026 } / 12 / 31 }), "31 December 2026");

    struct Case {
        std::string body;
        std::optional<std::string> link;
        std::optional<CalendarDate> due;
        std::string filled;
    };
    // The first body starts with a blank and ends with " \n", and its filled text has neither, so
    // the body is trimmed at both ends. In the third body there is no sign-off paragraph, and the
    // link paragraph comes last.
    Case const cases[] {
        { " Hi,\n\n[INVOICE]: [AMOUNT] by [DUE DATE], [AMOUNT] in all.\n\nBest regards,\nSam \n", std::nullopt, due,
            "Hi,\n\nINV-7: ¥500,000 by 5 March 2025, ¥500,000 in all.\n\nBest regards,\nSam" },
        { "Hi,\n\n[INVOICE] for [AMOUNT].\n\nBest regards,\nSam", "https://pay.example/i/1", due,
            "Hi,\n\nINV-7 for ¥500,000.\n\nYou can view and pay the invoice here: https://pay.example/i/1\n\nBest "
            "regards,\nSam" },
        { "[INVOICE] for [AMOUNT], due [DUE DATE].", "https://pay.example/i/1", std::nullopt,
            "INV-7 for ¥500,000, due its due date.\n\nYou can view and pay the invoice here: https://pay.example/i/1" },
        // A placeholder written in another case is not filled.
        { "[invoice] [Amount]", std::nullopt, due, "[invoice] [Amount]" },
    };
    // `when` binds to each Case's `due` field.
    for (auto const& [body, link, when, filled] : cases)
        EXPECT_EQ(fill_reminder(body, invoice_with(link, when)), filled) << body;
}

}
}
