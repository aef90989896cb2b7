#pragma once

// A fake Stripe API on 127.0.0.1 for tests of the invoice source and the chasing run: an
// HttpTestServer that serves GET /v1/invoices the way Stripe documents its list endpoints (a
// "list" object with `data` and `has_more`; `limit` 1 to 100, default 10; `starting_after` as the
// cursor; `status` as a filter; customers expanded only on `expand[]=data.customer`) over a list
// of invoices the test sets, and refuses any key but the accepted one with Stripe's 401 error
// object. Scripted replies (errors, odd bodies, silence) answer before the list does. Every
// request is recorded as it arrived.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.h"
#include "support/http_test_server.h"

namespace welkinor::testing {

struct FakeStripeOptions {
    // The only key the fake accepts as "Authorization: Bearer <key>".
    std::string accepted_key = "rk_test_fake0000000000000000";
};

class FakeStripeServer {
public:
    explicit FakeStripeServer(FakeStripeOptions options = {});

    // "http://127.0.0.1:<port>", no trailing "/": what the setting `stripe.base` holds in tests.
    std::string base_url() const;
    std::string const& accepted_key() const { return m_options.accepted_key; }

    // The account's invoices, newest first (Stripe's list order), as Stripe's invoice objects;
    // a "customer" object is what an expanded customer looks like (its "id" is served when the
    // request does not expand it). Safe while requests are being served.
    void set_invoices(std::vector<json::Json> invoices);

    // Appends a reply that answers the next request, whatever it asks.
    void script(ScriptedReply reply) { m_server.script(std::move(reply)); }
    std::vector<RecordedRequest> requests() const { return m_server.requests(); }

private:
    ScriptedReply list_reply(RecordedRequest const& request) const;

    FakeStripeOptions m_options;
    mutable std::mutex m_mutex;
    std::vector<json::Json> m_invoices;
    HttpTestServer m_server;
};

namespace fake_stripe {

// The fields of an invoice object that Welkinor reads; unset ones are left out of the object.
struct InvoiceFields {
    std::string id;
    std::optional<std::string> number {};
    std::optional<std::string> customer_name {};
    std::optional<std::string> customer_email {};
    // Set: "customer" is an expanded customer object with this name and email (either may be
    // none, written as null); unset: "customer" is a bare id.
    std::optional<std::pair<std::optional<std::string>, std::optional<std::string>>> customer {};
    std::int64_t amount_remaining = 0;
    std::string currency = "eur";
    std::optional<std::int64_t> due_date {};
    std::string status = "open";
    std::optional<std::string> hosted_invoice_url {};
};

// A Stripe invoice object ("object": "invoice", plus fields Welkinor ignores, as Stripe sends).
json::Json invoice(InvoiceFields const& fields);

// Stripe's error object {"error": {"type", "message", ...}} with the status.
ScriptedReply error_reply(unsigned status, std::string_view type, std::string_view message);
// A JSON reply of the body as given.
ScriptedReply json_reply(unsigned status, std::string body);

// The decoded query parameters of a recorded request, in order.
std::vector<std::pair<std::string, std::string>> query_of(RecordedRequest const& request);
// The first value of one query parameter.
std::optional<std::string> query_value(RecordedRequest const& request, std::string_view name);

}

}
