#pragma once

// Amounts as bookkeeping exports write them ("€ 1.234,56", "1,234.56", "1 234,56", "-75",
// "(75.00)") read exactly into minor units of the invoice's currency, never through a
// floating-point number.

#include <cstdint>
#include <string_view>

#include "core/result.h"

namespace welkinor {

// Only digits, ",", "-" and "." of the cell count; a minus sign makes the amount negative only
// when it stands first, and one anywhere else makes the cell no amount. The last separator is the
// decimal one when the other separator also occurs, or when it occurs once and either the
// currency has three decimals, or it is not followed by exactly three digits, or nothing but
// zeros stands before it (".125" is a fraction); otherwise every separator groups thousands.
// Decimals beyond the currency's must be zeros. The reasons quote the cell.
Result<std::int64_t> parse_csv_amount(std::string_view cell, std::string_view currency);

}
