#pragma once

// The fixed texts of payment reminders: the subject and standard paragraph of each stage, the
// standard wording used when an AI draft breaks a rule, and the system text and the per-invoice
// prompt of the drafting request.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace welkinor {

// The stage names by position in a list of `count` stages: the last is "final" when there are at
// least two; before it the first is "friendly" and the others "firm".
std::string_view reminder_stage_name(std::size_t index, std::size_t count);

// A stage name other than "friendly" and "firm" is handled as "final".
std::string reminder_subject(std::string_view stage_name, std::string_view invoice_number);
std::string_view standard_reminder_paragraph(std::string_view stage_name);

// The first word of a name; none when it is absent or holds no word.
std::optional<std::string> first_name_of(std::optional<std::string> const& name);

// The body with placeholders: greeting by first name (or "Hello,"), the stage's paragraph and
// "Best regards," with the owner's whole display name on the line after it.
std::string standard_reminder(std::string_view stage_name, std::optional<std::string> const& customer_name,
    std::optional<std::string> const& owner_name);

// The system text of every drafting request of a run: the owner's name, the job's instructions
// and the rules about placeholders.
std::string reminder_system_text(std::optional<std::string> const& owner_name, std::string_view instructions);

// The user text for one invoice; the customer's name stands between customer_name tags with its
// angle brackets removed, so it cannot close them.
std::string reminder_context(std::optional<std::string> const& customer_name, std::string_view stage_name,
    std::int64_t days_overdue, std::size_t stage_index);

}
