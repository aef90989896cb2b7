/*
 * Turns an invoice-chasing run into text. start_chase_line gives an overdue invoice its line, with
 * action NotYet and no stage; chase_item stores a line as JSON. chase_digest_text builds the full
 * digest from the overdue invoices, the lines' actions, the run's counts and the Stripe status.
 * chase_digest_short_text and chase_summary give one-line counts taken from ChaseCounts alone.
 */
#include "jobs/invoice_chasing/chase_digest.h"

#include <algorithm>

#include <fmt/format.h>

#include "invoices/money.h"

namespace welkinor {

namespace {

// Only a count of exactly 1 drops the "s"; 0 gives "0 reminders".
char const* plural(std::int64_t count) { return count == 1 ? "" : "s"; }

std::int64_t count_action(std::span<ChaseLine const> lines, ChaseAction action)
{
    return std::count_if(lines.begin(), lines.end(), [&](ChaseLine const& line) { return line.action == action; });
}

}

// The amount is formatted once here in the invoice's currency; the action and stage are set later.
ChaseLine start_chase_line(Invoice const& invoice, std::int64_t days_overdue)
{
    return ChaseLine { invoice.number, format_money(invoice.amount_minor, invoice.currency), ChaseAction::NotYet,
        invoice.customer_name, days_overdue, std::nullopt };
}

// A missing customer or stage is stored as JSON null rather than left out.
json::Json chase_item(ChaseLine const& line)
{
    json::Json item = json::Json::object();
    item["action"] = chase_action_word(line.action);
    item["amount"] = line.amount;
    item["customer"] = line.customer_name ? json::Json(*line.customer_name) : json::Json(nullptr);
    item["daysOverdue"] = line.days_overdue;
    item["number"] = line.number;
    item["stage"] = line.stage ? json::Json(*line.stage) : json::Json(nullptr);
    return item;
}

std::string chase_digest_text(std::span<Invoice const> overdue, std::span<ChaseLine const> lines,
    ChaseCounts const& counts, StripeNote const& stripe)
{
    std::string text;
    // Totals are given per currency, each with its invoice count in parentheses, e.g. three
    // invoices in one currency end in "(3)".
    if (overdue.empty()) {
        text += "No overdue invoices.\n";
    } else {
        auto const count = static_cast<std::int64_t>(overdue.size());
        text += fmt::format("{} overdue invoice{}:\n", count, plural(count));
        for (auto const& total : currency_totals(overdue)) {
            // A sum beyond the countable range is said in a sentence that names its currency.
            if (total.amount_minor)
                text += fmt::format("  {} in {} ({})\n", format_total(total), total.currency, total.count);
            else
                text += fmt::format("  {} ({})\n", format_total(total), total.count);
        }
    }
    // Only drafted reminders are listed one by one; a missing customer name or stage is printed as
    // empty text.
    if (auto const drafted = count_action(lines, ChaseAction::Drafted); drafted > 0) {
        text += fmt::format("\n\U0001F4DD {} reminder{} to approve:\n", drafted, plural(drafted));
        for (auto const& line : lines) {
            if (line.action == ChaseAction::Drafted)
                text += fmt::format("  \u2022 {} {} \u2014 {}, {} days late ({})\n", line.number,
                    line.customer_name.value_or(""), line.amount, line.days_overdue, line.stage.value_or(""));
        }
    }
    // Waiting reminders and invoices without an address are only counted, not listed.
    if (auto const waiting = count_action(lines, ChaseAction::Waiting); waiting > 0)
        text += fmt::format("\n\u23F3 {} earlier reminder{} still wait for you.\n", waiting, plural(waiting));
    if (auto const no_email = count_action(lines, ChaseAction::NoEmail); no_email > 0)
        text += fmt::format(
            "\n\u26A0\uFE0F {} overdue invoice{} without an email address.\n", no_email, plural(no_email));
    if (counts.paid_since > 0)
        text += fmt::format("\n\u2705 {} chased invoice{} paid since.\n", counts.paid_since, plural(counts.paid_since));
    // Empty when the Stripe note carries no error text.
    auto const why = stripe.error.value_or("");
    // Any status other than Failed or CutOff adds no Stripe line.
    if (stripe.status == StripeStatus::Failed)
        text += fmt::format("\n\u26A0\uFE0F Stripe could not be read ({}); only imported invoices were checked.\n", why);
    else if (stripe.status == StripeStatus::CutOff)
        text += fmt::format("\n\u26A0\uFE0F Stripe could not be read in full ({}); no reminder of a Stripe invoice "
                            "was withdrawn and none was counted as paid.\n",
            why);
    return text;
}

std::string chase_digest_short_text(std::size_t overdue, ChaseCounts const& counts)
{
    // The drafted count comes from ChaseCounts, not from the lines, and the words take no plural
    // forms.
    return fmt::format("{} overdue, {} to approve, {} paid since chasing", overdue, counts.drafted, counts.paid_since);
}

std::string chase_summary(std::size_t overdue, ChaseCounts const& counts)
{
    // The drafted count is always shown; each later part is added only when its count is above
    // zero.
    auto summary = fmt::format("{} overdue, {} reminder{} drafted", overdue, counts.drafted, plural(counts.drafted));
    if (counts.paid_since > 0)
        summary += fmt::format(", {} paid since chasing", counts.paid_since);
    if (counts.withdrawn_paid > 0)
        summary += fmt::format(", {} withdrawn (paid)", counts.withdrawn_paid);
    if (counts.withdrawn_stripe_disconnected > 0)
        summary += fmt::format(", {} withdrawn (Stripe disconnected)", counts.withdrawn_stripe_disconnected);
    return summary;
}

}
