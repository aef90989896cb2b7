/*
 * Writes the invoice's facts into a reminder body. fill_reminder replaces the amount, number and
 * due-date placeholders in turn, using reminder_date_text for the date, and then trims the result.
 * When the invoice has a link, it adds a payment line as its own paragraph.
 */
#include "jobs/invoice_chasing/reminder_fill.h"

#include <array>

#include <fmt/format.h>

#include "core/text.h"
#include "invoices/money.h"
#include "jobs/invoice_chasing/reminder_checks.h"

namespace welkinor {

std::string reminder_date_text(CalendarDate date)
{
    // English names whatever the computer's language.
    static constexpr std::array<std::string_view, 12> months { "January", "February", "March", "April", "May", "June",
        "July", "August", "September", "October", "November", "December" };
    auto const month = static_cast<unsigned>(date.month());
    // A month outside 1 to 12 prints "?" instead of indexing past the array. The year is padded to
    // four digits, so year 999 prints as "0999".
    auto const name = month >= 1 && month <= 12 ? months[month - 1] : std::string_view("?");
    return fmt::format("{} {} {:04}", static_cast<unsigned>(date.day()), name, static_cast<int>(date.year()));
}

std::string fill_reminder(std::string_view body, Invoice const& invoice)
{
    auto filled = text::replace_all(body, amount_placeholder, format_money(invoice.amount_minor, invoice.currency));
    filled = text::replace_all(filled, invoice_placeholder, invoice.number);
    filled = text::replace_all(
        filled, due_date_placeholder, invoice.due ? reminder_date_text(*invoice.due) : std::string("its due date"));
    auto trimmed = std::string(text::trim(filled));
    if (!invoice.link)
        return trimmed;
    auto const link_line = fmt::format("You can view and pay the invoice here: {}", *invoice.link);
    // For "Hi,\n\nText\n\nBest regards,\nSam", the last blank line comes before the sign-off, so
    // the link paragraph lands between the text and the sign-off. A body with no blank line gets
    // the link added at its end.
    auto const last_break = trimmed.rfind("\n\n");
    if (last_break == std::string::npos)
        return fmt::format("{}\n\n{}", trimmed, link_line);
    return fmt::format("{}\n\n{}{}", trimmed.substr(0, last_break), link_line, trimmed.substr(last_break));
}

}
