#pragma once

// The facts of a reminder are written by the program, never by the model: the placeholders of a
// draft or of the standard wording are filled here from the invoice.

#include <string>
#include <string_view>

#include "invoices/invoice.h"

namespace welkinor {

// "5 March 2025": the day without a leading zero and the English month name.
std::string reminder_date_text(CalendarDate date);

// The placeholders replaced by the invoice's amount, number and due date, trimmed, and the
// payment link as a paragraph of its own before the last paragraph.
std::string fill_reminder(std::string_view body, Invoice const& invoice);

}
