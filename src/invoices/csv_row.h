#pragma once

// One data row of an invoice export read by a column mapping into an invoice, or the reason the
// row cannot be used. The preview and the import read every row with the same function.

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "invoices/csv_mapping.h"
#include "invoices/invoice.h"

namespace welkinor {

// A row left out, at the line of the file on which it starts.
struct CsvProblem {
    std::uint64_t line { 0 };
    std::string reason;
    bool operator==(CsvProblem const&) const = default;
};

json::OrderedJson csv_problem_json(CsvProblem const& problem);

enum class PaidCell : unsigned char {
    NotPaid,
    // Settled, void, cancelled, credited, written off or still a draft: not to be chased.
    Paid,
};

// English and Dutch yes/no and status words, any case; the reason quotes the cell.
Result<PaidCell> parse_paid_cell(std::string_view cell);

// The number, currency, amount, due date, paid state, email address and customer name, checked in
// that order; the first failure is the row's only reason. A customer address must be one that
// mail can be sent to as written.
Result<Invoice> parse_csv_invoice_row(std::vector<std::string> const& cells, Mapping const& mapping);

}
