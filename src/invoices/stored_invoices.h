#pragma once

// The imported CSV invoices as the rest of the application reads them back from `invoices`.

#include <vector>

#include "core/result.h"
#include "data/data_state.h"
#include "invoices/invoice.h"

namespace welkinor {

// Every stored CSV invoice, paid ones included, by due date text (none first) then number. A
// stored due date that is not a real "YYYY-MM-DD" reads as none; any database fault is its text.
// Takes the database lock for the whole read; the caller must not hold it.
Result<std::vector<Invoice>> load_csv_invoices(DataState& data);

}
