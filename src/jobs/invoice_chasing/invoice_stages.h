#pragma once

// The reminder stages of the invoice chasing job: after how many days overdue the first reminder
// goes out, and when the later ones follow. The person writes them as a short text such as
// "3, 10, 21"; they are stored as one setting, the numbers joined by "," without spaces.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "data/data_state.h"

namespace welkinor {

inline constexpr std::string_view invoice_stages_key = "job.invoice-chasing.stages";

// One to three day counts, each 1 to 365, each greater than the one before.
using InvoiceStages = std::vector<std::uint32_t>;

inline InvoiceStages default_invoice_stages() { return { 3, 10, 21 }; }

// Pieces are cut at ",", " " and ";", trimmed, and empty ones skipped; each must be a decimal
// number ("+7" and "007" read as 7). The error is the sentence the person sees.
Result<InvoiceStages> parse_invoice_stages(std::string_view text);

// The stored form: "3,10,21".
std::string invoice_stages_text(InvoiceStages const& stages);

// The stored stages; a missing, unreadable or unparsable setting silently gives the default.
InvoiceStages load_invoice_stages(DataState& data);

// Commands of the Invoices card: the current list, and saving the person's text. Both answer
// with the list as a JSON array of integers.
Result<json::OrderedJson> invoice_stages_get(DataState& data);
Result<json::OrderedJson> invoice_stages_set(DataState& data, std::string text);

}
