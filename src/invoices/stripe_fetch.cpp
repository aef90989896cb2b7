/*
 * Fetches open Stripe invoices page by page over HTTP and turns failures into fixed texts for
 * people. fetch_stripe_open_invoices first refuses a plain http base that is not this computer. It
 * then sends one GET per page with the key as a bearer token and uses the last invoice id as the
 * starting_after cursor. It stops when Stripe reports no more, a page comes back empty, or the
 * page limit is reached. Each raw invoice is converted in the network's time zone, and any
 * transport, status or parse failure returns only an error text with the key blanked out.
 */
#include "invoices/stripe_fetch.h"

#include <variant>

#include "core/form_encoding.h"
#include "core/text.h"
#include "invoices/stripe_wire.h"

namespace welkinor {

namespace {

Error failure_text(HttpFailure const& failure)
{
    // Timeouts and connection failures map to fixed texts; only Other passes the client's own text
    // through.
    switch (failure.kind) {
    case HttpFailureKind::TimedOut:
        return Error { std::string(stripe_timeout_text) };
    case HttpFailureKind::CouldNotConnect:
    case HttpFailureKind::NoAnswer:
        return Error { std::string(stripe_unreachable_text) };
    case HttpFailureKind::Other:
        break;
    }
    // The client's own description (a refused address, a body broken off midway): never the key.
    return Error { failure.text };
}

Error status_text(HttpResponse const& response, std::string_view key)
{
    switch (response.status) {
    // These common statuses get fixed guidance; any other status takes Stripe's own error message
    // from the body.
    case 401:
        return Error { std::string(stripe_refused_key_text) };
    case 403:
        return Error { std::string(stripe_forbidden_text) };
    case 429:
        return Error { std::string(stripe_slow_down_text) };
    default:
        break;
    }
    auto message = read_stripe_error_message(response.body);
    // Stripe's message may quote the request, so any occurrence of the key is blanked before it
    // becomes error text.
    text::blank_out(message, key);
    return Error::format("Stripe answered HTTP {}: {}", response.status, message);
}

}

std::string stripe_list_url(std::string_view base, std::optional<std::string_view> starting_after)
{
    // expand[] asks Stripe to include the customer object, so each invoice arrives with its
    // customer's name and email and no request per customer is needed.
    std::vector<FormField> query { { "status", "open" }, { "limit", std::to_string(stripe_page_size) },
        { "expand[]", "data.customer" } };
    if (starting_after)
        query.emplace_back("starting_after", std::string(*starting_after));
    // The base is joined without adding or removing a slash, so a base passed with a trailing
    // slash yields a doubled slash.
    return fmt::format("{}/v1/invoices?{}", base, form_encode(query));
}

Result<void> check_stripe_base(std::string_view base)
{
    // Decided on the address as the HTTP client reads it: "http:/host" and "HTTP://host" are
    // plain http too. An address that does not parse is refused by the client before sending.
    std::string const address(base);
    // Every scheme except http passes here; http passes only when the address names this computer.
    if (url_scheme(address) != "http" || names_this_computer(address))
        return ok();
    return Error { std::string(stripe_plain_http_text) };
}

asio::awaitable<Result<StripeInvoiceList>> fetch_stripe_open_invoices(StripeNetwork network, StripeAccess access)
{
    CO_TRY(check_stripe_base(access.base));
    StripeInvoiceList list;
    std::optional<std::string> cursor;
    for (int page_number = 1; page_number <= stripe_max_pages; ++page_number) {
        // A fresh client is made for each page, and each request carries its own time and size
        // limits from the network settings.
        HttpClient client(network.runtime, network.http);
        HttpRequest request;
        request.method = HttpMethod::Get;
        request.url = stripe_list_url(access.base, cursor);
        request.headers.push_back({ "Authorization", "Bearer " + access.key });
        request.time_limit = network.page_time_limit;
        request.answer_limit = network.page_answer_limit;
        auto sending = client.send(std::move(request));
        HttpOutcome outcome = co_await std::move(sending);
        if (auto const* failure = std::get_if<HttpFailure>(&outcome))
            co_return failure_text(*failure);
        auto const& response = std::get<HttpResponse>(outcome);
        if (response.status < 200 || response.status > 299)
            co_return status_text(response, access.key);

        auto page = read_stripe_page(response.body);
        if (page.is_error()) {
            // The reader quotes values of the answer; a key echoed back there stays out of the text.
            auto description = page.error().text;
            text::blank_out(description, access.key);
            co_return Error::format("Stripe's answer could not be read ({})", description);
        }
        auto const& data = page.value().data;
        // The last invoice id on this page becomes the starting_after cursor for the next request.
        cursor = data.empty() ? std::nullopt : std::optional<std::string>(data.back().id);
        for (auto const& raw : data)
            list.invoices.push_back(stripe_invoice(raw, *network.zone));
        // An empty page also ends the loop, because there is no id to continue from even when
        // has_more is set.
        if (!page.value().has_more || data.empty())
            co_return list;
    }
    // Reached only after stripe_max_pages pages with more still to come: 20 pages of 100 give at
    // most 2,000 invoices.
    list.end = StripeListEnd::CutAtPageLimit;
    co_return list;
}

}
