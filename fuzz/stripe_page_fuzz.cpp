// The Stripe list reader on arbitrary bytes: it must never crash; every page it reads maps to
// invoices that keep the record's promises, and the error-body reader always gives one line.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "fuzz_check.h"
#include "core/text.h"
#include "invoices/stripe_wire.h"

using namespace welkinor;

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    std::string_view const bytes(reinterpret_cast<char const*>(data), size);
    auto const message = read_stripe_error_message(bytes);
    check(message.find('\n') == std::string::npos);

    auto const page = read_stripe_page(bytes);
    if (page.is_error()) {
        check(!page.error().text.empty());
        return 0;
    }
    static auto const* zone = date::locate_zone("Europe/Amsterdam");
    for (auto const& raw : page.value().data) {
        auto const invoice = stripe_invoice(raw, *zone);
        check(invoice.source == "stripe");
        check(invoice.id == raw.id);
        check(!invoice.number.empty() || raw.id.empty());
        check(invoice.amount_minor == raw.amount_remaining);
        check(invoice.currency.size() == raw.currency.size());
        check(text::ascii_upper(invoice.currency) == invoice.currency);
        check(!invoice.link || invoice.link->starts_with("https://"));
        check(!invoice.due || invoice.due->ok());
        check(invoice.open == (raw.status == "open"));
    }
    return 0;
}
