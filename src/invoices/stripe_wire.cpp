/*
 * Reads a JSON invoice list page and an error body into plain structs, then turns one raw invoice
 * into the application's Invoice. read_stripe_page passes each element of "data" to read_invoice,
 * which reads the invoice fields and hands "customer" to read_customer. Each reader lists its
 * fields on a json::Record and then calls read, whose result decides whether the object is
 * accepted. stripe_invoice then trims the text fields and falls back from invoice-level name and
 * email to the expanded customer. It also upper-cases the currency, turns the due moment into a
 * local date through local_date, and keeps only https links.
 */
#include "invoices/stripe_wire.h"

#include "core/json.h"
#include "core/text.h"

namespace welkinor {

namespace {

// Both failing branches of read_customer return this one text, so a customer object that does not
// read and a value of another JSON type are reported in the same words.
constexpr std::string_view customer_variant_fault = "data did not match any variant of untagged enum CustomerField";

// The dates a calendar date can be written for ("YYYY-MM-DD"): years 1 to 9999.
constexpr std::int64_t earliest_due_seconds = -62135596800;
constexpr std::int64_t latest_due_seconds = 253402300799;

// An object becomes a RawCustomer. A string (a bare customer id) resets `out`, so the invoice has
// no customer. Any other JSON type gets the variant fault.
Result<void> read_customer(json::Record const& member, std::optional<RawCustomer>& out)
{
    if (member.value().is_object()) {
        RawCustomer customer;
        json::Record record = member;
        record.optional("email", customer.email).optional("name", customer.name);
        // Neither variant fits an object that is not a customer.
        if (record.read("struct RawCustomer").is_error())
            return member.fault(customer_variant_fault);
        out = std::move(customer);
        return ok();
    }
    if (member.value().is_string()) {
        out.reset();
        return ok();
    }
    return member.fault(customer_variant_fault);
}

// The record is taken by value because the chained field calls and read act on it.
Result<RawInvoice> read_invoice(json::Record record)
{
    // A present null is a type fault here, unlike a missing key (which means 0).
    if (record.value().is_object()) {
        auto const amount = record.value().find("amount_remaining");
        if (amount != record.value().end() && amount->is_null())
            return record.fault("invalid type: null, expected i64");
    }
    RawInvoice raw;
    record.field("id", raw.id)
        .optional("number", raw.number)
        .custom("customer", [&](json::Record const& member) { return read_customer(member, raw.customer); },
            json::Presence::Optional)
        .optional("customer_name", raw.customer_name)
        .optional("customer_email", raw.customer_email)
        .custom(
            "amount_remaining",
            [&](json::Record const& member) -> Result<void> {
                raw.amount_remaining = TRY(member.as<std::int64_t>());
                return ok();
            },
            json::Presence::Optional)
        .field("currency", raw.currency)
        .optional("due_date", raw.due_date)
        .optional("status", raw.status)
        .optional("hosted_invoice_url", raw.hosted_invoice_url);
    // The field calls only list the fields; this read decides whether the invoice is accepted, and
    // its fault is returned as the invoice's.
    TRY(record.read("struct RawInvoice"));
    return raw;
}

std::optional<CalendarDate> local_date(std::int64_t seconds, date::time_zone const& zone)
{
    // A due moment outside the range gives no date rather than a failed invoice. For example,
    // 253402300800, one second past the upper bound, yields nullopt.
    if (seconds < earliest_due_seconds || seconds > latest_due_seconds)
        return std::nullopt;
    auto const local = zone.to_local(date::sys_seconds(std::chrono::seconds(seconds)));
    // Flooring the zone's local time, rather than UTC, puts a moment just after local midnight on
    // that local day.
    auto const day = date::floor<date::days>(local);
    return CalendarDate { std::chrono::sys_days(day.time_since_epoch()) };
}

}

// A fault in any single invoice fails the whole page, so no partial list is returned. When
// "has_more" is absent, the default false stands.
Result<StripePage> read_stripe_page(std::string_view body)
{
    auto const document = TRY(json::parse_record(body));
    StripePage page;
    json::Record record = document.record();
    record
        .custom("data",
            [&](json::Record const& member) -> Result<void> {
                for (auto const& element : TRY(member.elements()))
                    page.data.push_back(TRY(read_invoice(element)));
                return ok();
            })
        .custom(
            "has_more",
            [&](json::Record const& member) -> Result<void> {
                page.has_more = TRY(member.as<bool>());
                return ok();
            },
            json::Presence::Optional);
    TRY(record.read("struct Page"));
    return page;
}

// Every failure here, whether unparsable JSON, a read fault or a missing message, gives the same
// empty string instead of an error.
std::string read_stripe_error_message(std::string_view body)
{
    auto const document = json::parse_record(body);
    if (document.is_error())
        return {};
    std::optional<std::string> message;
    json::Record record = document.value().record();
    record.custom("error", [&](json::Record const& member) -> Result<void> {
        json::Record inner = member;
        inner.optional("message", message);
        return inner.read("struct ErrInner");
    });
    if (record.read("struct ErrBody").is_error() || !message)
        return {};
    std::string_view first_line = *message;
    // find returns npos when there is no line feed, and substr(0, npos) keeps the whole text; "Bad
    // key\nmore" becomes "Bad key".
    first_line = first_line.substr(0, first_line.find('\n'));
    return std::string(text::trim(first_line));
}

std::optional<std::string> optional_trimmed_text(std::optional<std::string> const& text)
{
    if (!text)
        return std::nullopt;
    auto const trimmed = text::trim(*text);
    if (trimmed.empty())
        return std::nullopt;
    return std::string(trimmed);
}

Invoice stripe_invoice(RawInvoice const& raw, date::time_zone const& zone)
{
    Invoice invoice;
    invoice.source = std::string(invoice_source_stripe);
    invoice.id = raw.id;
    // An absent or blank number falls back to the invoice id, so the number is never empty when
    // the id is not.
    invoice.number = optional_trimmed_text(raw.number).value_or(raw.id);
    invoice.customer_name = optional_trimmed_text(raw.customer_name);
    // The invoice-level name wins; the expanded customer's name is used only when that one is
    // missing or blank. The same rule applies to the email below.
    if (!invoice.customer_name && raw.customer)
        invoice.customer_name = optional_trimmed_text(raw.customer->name);
    invoice.email = optional_trimmed_text(raw.customer_email);
    if (!invoice.email && raw.customer)
        invoice.email = optional_trimmed_text(raw.customer->email);
    invoice.amount_minor = raw.amount_remaining;
    invoice.currency = text::ascii_upper(raw.currency);
    if (raw.due_date)
        invoice.due = local_date(*raw.due_date, zone);
    // An absent status compares unequal to "open", so such an invoice counts as not open.
    invoice.open = raw.status == "open";
    auto link = optional_trimmed_text(raw.hosted_invoice_url);
    if (link && link->starts_with("https://"))
        invoice.link = std::move(link);
    return invoice;
}

}
