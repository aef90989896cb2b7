/*
 * Checks the network-free Stripe layer: key checking by prefix, reading a list page of invoices,
 * pulling the message out of an error body, and mapping a raw invoice to the app's invoice with a
 * due date in a given zone. Each test feeds literal input, often as a table of cases, and compares
 * the result field by field, so no server or runtime is needed. The page reader is strict about
 * types and required fields, while the mapping step is where trimming, fallbacks and link
 * filtering happen.
 */
#include <gtest/gtest.h>

#include "invoices/stripe_key.h"
#include "invoices/stripe_wire.h"

namespace welkinor {
namespace {

using std::chrono::day;
using std::chrono::month;
using std::chrono::year;

TEST(StripeKeyCheck, PrefixAndModeDecideCaseSensitively)
{
    // A case with no check expects a refusal, and refusal then holds its exact text.
    struct Case {
        std::string_view key;
        std::optional<StripeKeyCheck> check;
        std::string_view refusal = {};
    };
    auto const restricted = [](StripeMode mode) { return StripeKeyCheck { mode, StripeKeyKind::Restricted }; };
    auto const full = [](StripeMode mode) { return StripeKeyCheck { mode, StripeKeyKind::FullSecret }; };
    // Only lowercase rk_ or sk_ followed by test_ or live_ pass, even with nothing after the mode
    // as in rk_test_; anything starting with pk_ gets the publishable-key text whatever follows;
    // every other key, the empty one included, gets the not-a-key text.
    for (auto const& c : std::initializer_list<Case> {
             { "rk_test_51abc", restricted(StripeMode::Test) },
             { "rk_live_51abc", restricted(StripeMode::Live) },
             { "rk_test_", restricted(StripeMode::Test) },
             { "sk_live_51abc", full(StripeMode::Live) },
             { "sk_test_51abc", full(StripeMode::Test) },
             { "pk_live_51abc", std::nullopt, stripe_publishable_key_text },
             { "pk_", std::nullopt, stripe_publishable_key_text },
             { "pk_whatever", std::nullopt, stripe_publishable_key_text },
             { "RK_test_51abc", std::nullopt, stripe_not_a_key_text },
             { "rk_Live_51abc", std::nullopt, stripe_not_a_key_text },
             { "rk_TEST_51abc", std::nullopt, stripe_not_a_key_text },
             { "Sk_live_51abc", std::nullopt, stripe_not_a_key_text },
             { "rk_test", std::nullopt, stripe_not_a_key_text },
             { "rk_prod_51abc", std::nullopt, stripe_not_a_key_text },
             { "rk", std::nullopt, stripe_not_a_key_text },
             { "", std::nullopt, stripe_not_a_key_text },
             { "whsec_51abc", std::nullopt, stripe_not_a_key_text },
         }) {
        auto const checked = check_stripe_key(c.key);
        if (c.check) {
            ASSERT_FALSE(checked.is_error()) << c.key << ": " << checked.error().text;
            // An accepted key must match both the mode and the kind, so rk_ and sk_ keys of the
            // same mode stay distinct.
            EXPECT_EQ(checked.value(), *c.check) << c.key;
        } else {
            ASSERT_TRUE(checked.is_error()) << c.key;
            EXPECT_EQ(checked.error().text, c.refusal) << c.key;
        }
    }
}

// Wraps invoice objects in a list body; rest is appended after the data array and defaults to
// has_more false. The braces are doubled because fmt::format would read single ones as fields, and
// page_of("", tail) gives an empty data array followed by tail.
std::string page_of(std::string_view invoices, std::string_view rest = R"(,"has_more":false)")
{
    return fmt::format(R"({{"object":"list","data":[{}]{}}})", invoices, rest);
}

TEST(StripePage, ReadsTheListedFieldsAndIgnoresTheRest)
{
    // The first invoice carries extra fields that must be ignored; the second gives its customer
    // as a bare id string and omits amount, status and due date.
    auto const page = read_stripe_page(page_of(
        R"({"id":"in_1","object":"invoice","number":"F-1","customer":{"id":"cus_1","object":"customer","email":"a@b.example","name":" Ann ","metadata":{}},)"
        R"("customer_name":null,"amount_remaining":-250,"currency":"eur","due_date":1767225600,"status":"open",)"
        R"("hosted_invoice_url":"https://pay.example/in_1","lines":{"data":[]}},)"
        R"({"id":"in_2","customer":"cus_2","currency":"usd"})",
        R"(,"has_more":true,"url":"/v1/invoices")"));
    ASSERT_FALSE(page.is_error()) << page.error().text;
    EXPECT_TRUE(page.value().has_more);
    ASSERT_EQ(page.value().data.size(), 2u);
    auto const& first = page.value().data[0];
    EXPECT_EQ(first.id, "in_1");
    EXPECT_EQ(first.number, "F-1");
    // The customer's name keeps its spaces at this stage; trimming belongs to stripe_invoice,
    // tested further down.
    EXPECT_EQ(first.customer, (RawCustomer { "a@b.example", " Ann " }));
    EXPECT_EQ(first.amount_remaining, -250);
    EXPECT_EQ(first.due_date, 1767225600);
    auto const& second = page.value().data[1];
    // A customer given only as an id string yields no customer at all.
    EXPECT_EQ(second.customer, std::nullopt);
    // A missing amount_remaining reads as 0, whereas a missing id or currency is an error in the
    // next test.
    EXPECT_EQ(second.amount_remaining, 0);
    EXPECT_EQ(second.status, std::nullopt);

    // A body with no has_more field reads as false.
    auto const no_more = read_stripe_page(R"({"data":[]})");
    ASSERT_FALSE(no_more.is_error()) << no_more.error().text;
    EXPECT_FALSE(no_more.value().has_more);
}

TEST(StripePage, AnyFaultMakesTheWholeAnswerUnreadable)
{
    struct Case {
        std::string body;
        std::string_view says;
    };
    // Every body must fail and the error must contain the given fragment; an empty fragment
    // accepts any error text, since find on an empty string returns 0. A single bad invoice fails
    // the whole page even when another invoice on it is valid.
    for (auto const& c : std::initializer_list<Case> {
             { page_of(R"({"id":"in_1","currency":"eur","amount_remaining":12.5})"), "expected i64" },
             { page_of(R"({"id":"in_1","currency":"eur","amount_remaining":null})"), "invalid type: null" },
             { page_of(R"({"id":"in_1","currency":"eur","amount_remaining":9223372036854775808})"), "i64" },
             { page_of(R"({"currency":"eur"},{"id":"in_2","currency":"eur"})"), "missing field `id`" },
             { page_of(R"({"id":"in_1"})"), "missing field `currency`" },
             { page_of(R"({"id":"in_1","currency":"eur","number":"A","number":"B"})"), "duplicate field `number`" },
             { page_of(R"({"id":"in_1","currency":"eur","customer":42})"),
                 "data did not match any variant of untagged enum CustomerField" },
             { page_of(R"({"id":"in_1","currency":"eur","customer":["cus_1"]})"),
                 "data did not match any variant of untagged enum CustomerField" },
             { page_of(R"({"id":"in_1","currency":"eur","customer":{"name":7}})"),
                 "data did not match any variant of untagged enum CustomerField" },
             { page_of(R"({"id":"in_1","currency":"eur","due_date":"2026-01-01"})"), "invalid type" },
             { page_of(R"({"id":"in_1","currency":"eur","status":true})"), "invalid type" },
             { page_of(R"({"id":7,"currency":"eur"})"), "invalid type" },
             { page_of("", R"(,"has_more":"yes")"), "invalid type" },
             { R"({"object":"list","has_more":false})", "missing field `data`" },
             { R"({"data":{}})", "invalid type" },
             { "<html><body>Bad gateway</body></html>", "" },
             { "", "" },
         }) {
        auto const page = read_stripe_page(c.body);
        ASSERT_TRUE(page.is_error()) << c.body;
        EXPECT_NE(page.error().text.find(c.says), std::string::npos) << c.body << " -> " << page.error().text;
    }
}

TEST(StripeErrorBody, FirstLineOfTheMessageTrimmedOrNothing)
{
    // Only a string at error.message counts; its first line is taken and trimmed, so leading
    // spaces and the text after the newline are dropped.
    EXPECT_EQ(read_stripe_error_message(R"({"error":{"message":"  Something broke.\nDetails here","type":"api_error"}})"),
        "Something broke.");
    EXPECT_EQ(read_stripe_error_message(R"({"error":{"message":null}})"), "");
    EXPECT_EQ(read_stripe_error_message(R"({"error":{}})"), "");
    EXPECT_EQ(read_stripe_error_message(R"({"error":"nope"})"), "");
    EXPECT_EQ(read_stripe_error_message("<html>Not Found</html>"), "");
    // A message at the top level rather than inside error yields nothing.
    EXPECT_EQ(read_stripe_error_message(R"({"message":"top level"})"), "");
}

// Builds the smallest invoice a page can hold, with just the two fields the reader requires: an id
// and a currency.
RawInvoice raw(std::string id)
{
    RawInvoice out;
    out.id = std::move(id);
    out.currency = "eur";
    return out;
}

TEST(StripeInvoiceMapping, TrimsFallsBackAndKeepsOnlySafeLinks)
{
    auto const& utc = *date::locate_zone("UTC");
    // Blank fields fall back: the whitespace number gives way to the id, and the empty
    // customer_name and blank customer_email give way to the customer object's trimmed name and
    // email.
    auto spaces = raw("in_spaces");
    spaces.number = "   ";
    spaces.customer_name = "";
    spaces.customer = RawCustomer { "  c@d.example ", "  Cee  " };
    spaces.customer_email = " ";
    spaces.hosted_invoice_url = "  https://pay.example/x  ";
    spaces.status = "open";
    spaces.currency = "usd";
    auto const mapped = stripe_invoice(spaces, utc);
    EXPECT_EQ(mapped.source, "stripe");
    EXPECT_EQ(mapped.number, "in_spaces");
    EXPECT_EQ(mapped.customer_name, "Cee");
    EXPECT_EQ(mapped.email, "c@d.example");
    EXPECT_EQ(mapped.link, "https://pay.example/x");
    // The currency is upper-cased, here usd to USD.
    EXPECT_EQ(mapped.currency, "USD");
    EXPECT_TRUE(mapped.open);

    // The invoice's own customer_name and customer_email win over the customer object; a plain
    // http link is dropped; status "Open" is not open, because the comparison is case-sensitive;
    // and only ASCII letters of the currency are upper-cased, leaving the 1 and the é.
    auto own = raw("in_own");
    own.number = " N-1 ";
    own.customer_name = " Own Name ";
    own.customer_email = "own@x.example";
    own.customer = RawCustomer { "other@x.example", "Other" };
    own.hosted_invoice_url = "http://pay.example/x";
    own.status = "Open";
    own.currency = "eUr1é";
    auto const kept = stripe_invoice(own, utc);
    EXPECT_EQ(kept.number, "N-1");
    EXPECT_EQ(kept.customer_name, "Own Name");
    EXPECT_EQ(kept.email, "own@x.example");
    EXPECT_EQ(kept.link, std::nullopt);
    EXPECT_FALSE(kept.open);
    EXPECT_EQ(kept.currency, "EUR1é");

    auto bare = raw("in_bare");
    // An upper-case HTTPS scheme is not accepted either, and with no customer, status or due date
    // every optional field stays empty.
    bare.hosted_invoice_url = "HTTPS://pay.example/x";
    auto const nothing = stripe_invoice(bare, utc);
    EXPECT_EQ(nothing.customer_name, std::nullopt);
    EXPECT_EQ(nothing.email, std::nullopt);
    EXPECT_EQ(nothing.link, std::nullopt);
    EXPECT_EQ(nothing.due, std::nullopt);
    EXPECT_FALSE(nothing.open);
}

TEST(StripeInvoiceMapping, DueMomentIsALocalDateAndOutOfRangeMomentsHaveNone)
{
    // The due moment is read as seconds since the epoch and turned into a calendar date in the
    // given zone, not in UTC.
    auto const& amsterdam = *date::locate_zone("Europe/Amsterdam");
    // 2026-01-01 00:00 in Amsterdam is 2025-12-31 23:00 UTC.
    std::int64_t const local_midnight = 1767222000;
    struct Case {
        std::int64_t seconds;
        std::optional<CalendarDate> due;
    };
    // One second before Amsterdam midnight is still 31 December locally; the int64 extremes cannot
    // be represented as dates and give no due date instead of an error.
    for (auto const& c : std::initializer_list<Case> {
             { local_midnight - 1, CalendarDate { year(2025), month(12), day(31) } },
             { local_midnight, CalendarDate { year(2026), month(1), day(1) } },
             { 0, CalendarDate { year(1970), month(1), day(1) } },
             { std::numeric_limits<std::int64_t>::max(), std::nullopt },
             { std::numeric_limits<std::int64_t>::min(), std::nullopt },
         }) {
        auto invoice = raw("in_due");
        invoice.due_date = c.seconds;
        EXPECT_EQ(stripe_invoice(invoice, amsterdam).due, c.due) << c.seconds;
    }
}

}
}
