#pragma once

// The invoices card's CSV commands: `invoices_csv_preview` shows what a chosen file holds before
// anything is saved, `invoices_csv_import` stores its invoices under the person's column mapping,
// `invoices_csv_clear` forgets every imported invoice. Stripe invoices are never stored, so these
// touch only rows whose source is 'csv'.

#include <cstdint>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "data/data_state.h"
#include "invoices/csv_mapping.h"
#include "invoices/csv_row.h"

namespace welkinor {

// How many read invoices and problem rows a preview shows.
inline constexpr std::size_t csv_preview_sample = 5;
inline constexpr std::size_t csv_preview_problems = 20;

// {"headers", "mapping", "dateOrderUnsure", "rows", "sample", "problems"}: the guessed mapping and
// the first invoices and problems read with it. Reads and stores nothing.
Result<json::OrderedJson> invoices_csv_preview(std::string const& text);

struct CsvImportResult {
    std::uint64_t added { 0 };
    std::uint64_t updated { 0 };
    std::uint64_t closed { 0 };
    std::vector<CsvProblem> problems;
};

json::OrderedJson csv_import_json(CsvImportResult const& result);

// Stores the file's invoices in one transaction, matched by number: new ones are added, known ones
// take every value from the file. With `full_list`, stored unpaid invoices whose number the file
// does not hold are set paid. Rows that cannot be read come back as problems at their lines; a
// file of which no row reads, or a mapping without a required column, changes nothing.
Result<CsvImportResult> import_csv_invoices(DataState& data, std::string const& text, Mapping const& mapping);
Result<json::OrderedJson> invoices_csv_import(DataState& data, std::string const& text, Mapping const& mapping);

// Deletes every imported invoice; the reply is how many there were.
Result<std::int64_t> invoices_csv_clear(DataState& data);

}
