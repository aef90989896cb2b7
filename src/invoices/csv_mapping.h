#pragma once

// Which column of an invoice export holds what, and the first guess of it from the header names
// (English and Dutch words) and the due-date cells. The person corrects the guess before import.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"
#include "core/result.h"
#include "invoices/csv_dates.h"
#include "invoices/csv_table.h"

namespace welkinor {

// A 0-based index into the headers and each row's cells; none when the file has no such column.
using CsvColumn = std::optional<std::uint64_t>;

struct Mapping {
    CsvColumn number;
    CsvColumn customer;
    CsvColumn email;
    CsvColumn amount;
    CsvColumn currency;
    CsvColumn due;
    // Whether the invoice is paid, or a status column.
    CsvColumn paid;
    // For rows whose currency cell is missing or empty.
    std::string default_currency { "EUR" };
    DateOrder date_order { DateOrder::Dmy };
    // The file lists every unpaid invoice: stored unpaid ones missing from it have been paid.
    bool full_list { true };
    bool operator==(Mapping const&) const = default;
};

struct MappingGuess {
    Mapping mapping;
    // The due dates leave open which number is the day and which the month.
    bool date_order_unsure { false };
};

// Lower-cased (Unicode rules) with spaces, hyphens and underscores removed: "E-mail" is "email".
std::string normalise_header(std::string_view header);

MappingGuess guess_mapping(CsvTable const& table);

std::string_view date_order_word(DateOrder order);
json::OrderedJson mapping_json(Mapping const& mapping);
// The object (or the array of the ten values in order) the page sends; faults are the JSON
// reader's own ("missing field `dateOrder`", "duplicate field `due`", "unknown variant ...").
Result<Mapping> read_mapping(json::Json const& value);

}
