/*
 * Serves a paged invoice list from a vector the test sets. Each request that no script answered
 * goes to list_reply, which checks the bearer key, the method and path, and the limit. It then
 * filters by status, pages from the starting_after cursor and collapses unexpanded customers to
 * ids. set_invoices and list_reply share m_invoices under m_mutex, because requests may be served
 * while the test replaces the list. The fake_stripe helpers build invoice objects and error or
 * JSON replies, and read query parameters.
 */
#include "support/fake_stripe_server.h"

#include <algorithm>

#include <fmt/format.h>

#include "core/form_encoding.h"

namespace welkinor::testing {

namespace {

// Only the exact pair expand[]=data.customer counts; any other expand value leaves customers as
// ids.
bool expands_customer(std::vector<std::pair<std::string, std::string>> const& query)
{
    return std::any_of(query.begin(), query.end(),
        [](auto const& field) { return field.first == "expand[]" && field.second == "data.customer"; });
}

}

FakeStripeServer::FakeStripeServer(FakeStripeOptions options)
    : m_options(std::move(options))
{
    // The handler captures this. m_server is declared last, so it is destroyed before the fields
    // the handler reads.
    m_server.answer_unscripted_with([this](RecordedRequest const& request) { return list_reply(request); });
}

std::string FakeStripeServer::base_url() const { return fmt::format("http://127.0.0.1:{}", m_server.port()); }

void FakeStripeServer::set_invoices(std::vector<json::Json> invoices)
{
    std::scoped_lock lock(m_mutex);
    m_invoices = std::move(invoices);
}

ScriptedReply FakeStripeServer::list_reply(RecordedRequest const& request) const
{
    // The key is checked before the path, so a wrong key gets 401 even on an unknown URL.
    if (request.header("Authorization") != "Bearer " + m_options.accepted_key) {
        return fake_stripe::error_reply(
            401, "invalid_request_error", "Invalid API Key provided: the key is not known to this account.");
    }
    auto const path = request.path();
    if (request.method != "GET" || path != "/v1/invoices") {
        return fake_stripe::error_reply(404, "invalid_request_error",
            fmt::format("Unrecognized request URL ({}: {}).", request.method, path));
    }
    auto const query = fake_stripe::query_of(request);
    auto const limit_text = fake_stripe::query_value(request, "limit").value_or("10");
    std::size_t limit = 0;
    // A non-numeric limit makes stoul throw and falls to 0. The range check then refuses it with
    // 400, just as it refuses limit=0 or limit=101.
    try {
        limit = std::stoul(limit_text);
    } catch (...) {
        limit = 0;
    }
    if (limit < 1 || limit > 100) {
        return fake_stripe::error_reply(400, "invalid_request_error",
            "Invalid integer: limit must be between 1 and 100.");
    }

    // The matching invoices are copied under the lock, so paging works on a snapshot. When a
    // status filter is given, an invoice without a string status never matches it.
    std::vector<json::Json> listed;
    {
        std::scoped_lock lock(m_mutex);
        auto const status = fake_stripe::query_value(request, "status");
        std::copy_if(m_invoices.begin(), m_invoices.end(), std::back_inserter(listed), [&](json::Json const& invoice) {
            auto const field = invoice.find("status");
            return !status || (field != invoice.end() && field->is_string() && *field == *status);
        });
    }
    auto start = listed.begin();
    if (auto const after = fake_stripe::query_value(request, "starting_after")) {
        // The cursor must name an invoice in the filtered list, and paging starts just after it.
        auto const found = std::find_if(listed.begin(), listed.end(),
            [&](json::Json const& invoice) { return invoice.contains("id") && invoice["id"] == *after; });
        if (found == listed.end()) {
            return fake_stripe::error_reply(
                400, "invalid_request_error", fmt::format("No such invoice: '{}'", *after));
        }
        start = found + 1;
    }
    // With 25 listed invoices, limit=10 and starting_after the 10th, available is 15, count is 10
    // and has_more is true. Paging on from the 20th then gives 5 and has_more false.
    auto const available = static_cast<std::size_t>(listed.end() - start);
    auto const count = std::min(limit, available);
    json::Json data = json::Json::array();
    for (auto it = start; it != start + static_cast<std::ptrdiff_t>(count); ++it) {
        json::Json invoice = *it;
        // Unless the request asks for the expansion, a customer object is reduced to its "id".
        if (!expands_customer(query) && invoice.contains("customer") && invoice["customer"].is_object())
            invoice["customer"] = invoice["customer"]["id"];
        data.push_back(std::move(invoice));
    }
    json::OrderedJson body = json::OrderedJson::object();
    body["object"] = "list";
    body["data"] = data;
    body["has_more"] = available > count;
    body["url"] = "/v1/invoices";
    return fake_stripe::json_reply(200, json::dump(body));
}

namespace fake_stripe {

json::Json invoice(InvoiceFields const& fields)
{
    // Unset optional fields are written as JSON null, not left out.
    auto const optional = [](auto const& value) { return value ? json::Json(*value) : json::Json(nullptr); };
    json::Json out = json::Json::object();
    out["id"] = fields.id;
    out["object"] = "invoice";
    out["number"] = optional(fields.number);
    // The customer id derives from the invoice id, so invoice "in_1" has customer "cus_in_1" both
    // expanded and bare.
    auto const customer_id = "cus_" + fields.id;
    if (fields.customer) {
        out["customer"] = json::Json { { "id", customer_id }, { "object", "customer" },
            { "name", optional(fields.customer->first) }, { "email", optional(fields.customer->second) } };
    } else {
        out["customer"] = customer_id;
    }
    out["customer_name"] = optional(fields.customer_name);
    out["customer_email"] = optional(fields.customer_email);
    // amount_due and amount_remaining both carry amount_remaining.
    out["amount_due"] = fields.amount_remaining;
    out["amount_remaining"] = fields.amount_remaining;
    out["currency"] = fields.currency;
    out["due_date"] = optional(fields.due_date);
    out["status"] = fields.status;
    out["hosted_invoice_url"] = optional(fields.hosted_invoice_url);
    out["livemode"] = false;
    out["metadata"] = json::Json::object();
    return out;
}

ScriptedReply error_reply(unsigned status, std::string_view type, std::string_view message)
{
    json::OrderedJson error = json::OrderedJson::object();
    error["message"] = message;
    error["type"] = type;
    error["doc_url"] = "https://stripe.com/docs/error-codes";
    json::OrderedJson body = json::OrderedJson::object();
    body["error"] = std::move(error);
    return json_reply(status, json::dump(body));
}

ScriptedReply json_reply(unsigned status, std::string body)
{
    return { status, { { "Content-Type", "application/json" } }, std::move(body) };
}

std::vector<std::pair<std::string, std::string>> query_of(RecordedRequest const& request)
{
    // A target without '?' has no parameters; otherwise everything after the '?' is form-decoded,
    // in order.
    auto const mark = request.target.find('?');
    if (mark == std::string::npos)
        return {};
    return form_decode(std::string_view(request.target).substr(mark + 1));
}

std::optional<std::string> query_value(RecordedRequest const& request, std::string_view name)
{
    // Returns the first match, so "status=open&status=paid" filters on open.
    for (auto& [key, value] : query_of(request)) {
        if (key == name)
            return value;
    }
    return std::nullopt;
}

}

}
