/*
 * Reads one export row into an Invoice. Cells are fetched through the mapping and checked in a
 * fixed order that stops at the first failure, and the caller records that error as a problem at
 * the row's line. The amount is parsed with the currency, so the currency is settled first. The
 * invoice number serves as both the id and the number.
 */
#include "invoices/csv_row.h"

#include <array>
#include <optional>
#include <span>

#include "core/text.h"
#include "invoices/csv_amount.h"
#include "mail/sendable_address.h"

namespace welkinor {

namespace {

// Cells are compared after trimming and lower-casing, so "Paid", " YES " and "Nee" all match. A
// word in neither list is an error rather than a guess.
constexpr std::array<std::string_view, 14> not_paid_words { "0", "n", "no", "nee", "open", "sent", "false", "unpaid",
    "overdue", "onbetaald", "verzonden", "openstaand", "outstanding", "" };
constexpr std::array<std::string_view, 22> paid_words { "y", "1", "x", "ja", "yes", "\u2713", "\u2714", "true", "paid",
    "void", "draft", "closed", "betaald", "voldaan", "concept", "oninbaar", "canceled", "credited", "cancelled",
    "geannuleerd", "gecrediteerd", "uncollectible" };

bool is_listed(std::string_view word, std::span<std::string_view const> list)
{
    for (auto const listed : list) {
        if (word == listed)
            return true;
    }
    return false;
}

// The cell of a mapped column when the row has it and it is not empty.
std::optional<std::string_view> present_cell(std::vector<std::string> const& cells, CsvColumn const& column)
{
    // A column left unmapped, a row too short to reach it, and an empty cell are all treated as
    // absent. Optional fields then stay unset, and required ones report that they are missing.
    if (!column || *column >= cells.size() || cells[*column].empty())
        return std::nullopt;
    return cells[*column];
}

bool is_currency_code(std::string_view code)
{
    if (code.size() != 3)
        return false;
    for (char const c : code) {
        if (c < 'A' || c > 'Z')
            return false;
    }
    return true;
}

}

json::OrderedJson csv_problem_json(CsvProblem const& problem)
{
    json::OrderedJson out = json::OrderedJson::object();
    out["line"] = problem.line;
    out["reason"] = problem.reason;
    return out;
}

Result<PaidCell> parse_paid_cell(std::string_view cell)
{
    auto const word = text::lower(text::trim(cell));
    if (is_listed(word, not_paid_words))
        return PaidCell::NotPaid;
    if (is_listed(word, paid_words))
        return PaidCell::Paid;
    return Error::format("'{}' in the paid column is neither yes nor no", cell);
}

Result<Invoice> parse_csv_invoice_row(std::vector<std::string> const& cells, Mapping const& mapping)
{
    auto const number = present_cell(cells, mapping.number);
    if (!number)
        return Error { "no invoice number" };

    auto const currency_cell = present_cell(cells, mapping.currency);
    // A present currency cell overrides the default. Either value is trimmed and upper-cased, so
    // "eur" becomes "EUR", and it must then be exactly three letters from A to Z.
    auto const currency = text::ascii_upper(text::trim(currency_cell ? *currency_cell : mapping.default_currency));
    if (!is_currency_code(currency))
        return Error::format("'{}' is not a currency code like EUR", currency);

    auto const amount_cell = present_cell(cells, mapping.amount);
    if (!amount_cell)
        return Error { "no amount" };
    auto const amount = TRY(parse_csv_amount(*amount_cell, currency));

    std::optional<CalendarDate> due;
    if (auto const due_cell = present_cell(cells, mapping.due))
        due = TRY(parse_csv_date(*due_cell, mapping.date_order));

    // Without a paid column, or with its cell empty, the invoice counts as open.
    bool open = true;
    if (auto const paid_cell = present_cell(cells, mapping.paid))
        open = TRY(parse_paid_cell(*paid_cell)) == PaidCell::NotPaid;

    std::optional<std::string> email;
    if (auto const email_cell = present_cell(cells, mapping.email)) {
        if (!can_be_sent(*email_cell))
            return Error::format("'{}' is not an email address", *email_cell);
        email = std::string(*email_cell);
    }

    std::optional<std::string> customer;
    if (auto const customer_cell = present_cell(cells, mapping.customer))
        customer = std::string(*customer_cell);

    Invoice invoice;
    invoice.source = std::string(invoice_source_csv);
    // The number is also the id, which is how an import matches a row to a stored invoice.
    invoice.id = std::string(*number);
    invoice.number = std::string(*number);
    invoice.customer_name = std::move(customer);
    invoice.email = std::move(email);
    invoice.amount_minor = amount;
    invoice.currency = currency;
    invoice.due = due;
    invoice.open = open;
    return invoice;
}

}
