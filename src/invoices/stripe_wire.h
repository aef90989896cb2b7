#pragma once

// What Welkinor reads of Stripe's invoice list. Only the fields below are read; every other key
// is ignored. The reading is strict: a repeated key, a value of the wrong JSON type, or a
// missing `id`, `currency` or `data` makes the whole answer unreadable, so a half-understood
// list never reaches the overview or the chasing run.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <date/tz.h>

#include "core/result.h"
#include "invoices/invoice.h"

namespace welkinor {

// An expanded customer object; a deleted customer carries neither field.
struct RawCustomer {
    std::optional<std::string> email;
    std::optional<std::string> name;

    bool operator==(RawCustomer const&) const = default;
};

struct RawInvoice {
    std::string id;
    std::optional<std::string> number;
    // Only an expanded customer supplies anything; a bare customer id is read and dropped.
    std::optional<RawCustomer> customer;
    std::optional<std::string> customer_name;
    std::optional<std::string> customer_email;
    // Minor units; 0 when absent.
    std::int64_t amount_remaining { 0 };
    std::string currency;
    // Seconds since 1970-01-01 00:00 UTC.
    std::optional<std::int64_t> due_date;
    std::optional<std::string> status;
    std::optional<std::string> hosted_invoice_url;
};

struct StripePage {
    std::vector<RawInvoice> data;
    // Absent means false.
    bool has_more { false };
};

// A list answer, or the JSON reader's description of what could not be read.
Result<StripePage> read_stripe_page(std::string_view body);

// `error.message` of an error answer, cut at its first line feed and trimmed; empty when the body
// is not such an object or the message is absent or null.
std::string read_stripe_error_message(std::string_view body);

// The invoice as the rest of the application sees it; the due moment is taken as a date in `zone`.
Invoice stripe_invoice(RawInvoice const& raw, date::time_zone const& zone);

// Trimmed (Unicode White_Space at both ends); empty after trimming counts as absent.
std::optional<std::string> optional_trimmed_text(std::optional<std::string> const& text);

}
