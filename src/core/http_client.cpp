#include "core/http_client.h"

#include <algorithm>
#include <memory>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <curl/curl.h>
#include <fmt/format.h>

#include "core/http_engine.h"
#include "core/text.h"

namespace welkinor {

std::optional<std::string_view> HttpResponse::header(std::string_view name) const
{
    for (auto const& header : headers) {
        if (header.name == name)
            return header.value;
    }
    return std::nullopt;
}

namespace {

// CR, LF and NUL would split or cut the header line; the other C0 controls and DEL have no
// business in a header either. Tab is allowed white space.
bool has_header_control_character(std::string_view text)
{
    return std::any_of(text.begin(), text.end(), [](char c) {
        auto const byte = static_cast<unsigned char>(c);
        return (byte < 0x20 && byte != '\t') || byte == 0x7F;
    });
}

HttpFailure refused(std::string text) { return HttpFailure { HttpFailureKind::Other, std::move(text) }; }

using ParsedUrl = std::unique_ptr<CURLU, decltype(&curl_url_cleanup)>;

// Any scheme is parsed, so that a refusal names the rule rather than a parse error.
CURLUcode parse_url(std::string const& url, ParsedUrl& parsed)
{
    if (!parsed)
        return CURLUE_OUT_OF_MEMORY;
    return curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME);
}

std::optional<std::string> url_part(ParsedUrl const& parsed, CURLUPart part)
{
    char* value = nullptr;
    if (curl_url_get(parsed.get(), part, &value, 0) != CURLUE_OK || !value)
        return std::nullopt;
    std::string out = value;
    curl_free(value);
    return out;
}

std::optional<HttpFailure> check_url(std::string const& url)
{
    ParsedUrl parsed(curl_url(), curl_url_cleanup);
    if (auto code = parse_url(url, parsed); code != CURLUE_OK)
        return refused(fmt::format("the address is not a valid URL ({})", curl_url_strerror(code)));
    auto const scheme = url_part(parsed, CURLUPART_SCHEME);
    if (!scheme)
        return refused("the address has no scheme");
    // curl hands the scheme back lower-cased.
    if (*scheme != "http" && *scheme != "https")
        return refused("only http and https addresses are allowed");
    return std::nullopt;
}

std::optional<HttpFailure> check_headers(std::vector<HttpHeader> const& headers)
{
    for (auto const& header : headers) {
        if (header.name.empty() || has_header_control_character(header.name))
            return refused("refused a header whose name is empty or holds a control character");
        // Name the header, never its value: values carry API keys.
        if (has_header_control_character(header.value))
            return refused(fmt::format("refused the header \"{}\": its value holds a control character", header.name));
    }
    return std::nullopt;
}

}

HttpClient::HttpClient(Runtime& runtime, HttpClientOptions options)
    : m_runtime(runtime)
    , m_options(std::move(options))
{
}

asio::awaitable<HttpOutcome> HttpClient::send(HttpRequest request) const
{
    // Refusals come before anything leaves the process.
    if (auto failure = check_url(request.url))
        co_return *failure;
    if (auto failure = check_headers(request.headers))
        co_return *failure;

    using Channel = asio::experimental::concurrent_channel<void(boost::system::error_code, HttpOutcome)>;
    auto executor = co_await asio::this_coro::executor;
    // Room for one message, so the engine can always hand over the outcome, even when nobody
    // waits for it any more.
    auto channel = std::make_shared<Channel>(executor, 1);
    auto ticket = m_runtime.http_engine().submit(std::move(request), m_options.extra_trust_anchors,
        [channel](HttpOutcome outcome) { (void)channel->try_send(boost::system::error_code {}, std::move(outcome)); });
    auto received = co_await channel->async_receive(asio::as_tuple(asio::use_awaitable));
    auto& [error, outcome] = received;
    if (error) {
        // The awaiting task was cancelled: the transfer goes with it.
        ticket.abort();
        throw boost::system::system_error(asio::error::operation_aborted);
    }
    co_return std::move(outcome);
}

std::optional<std::string> url_scheme(std::string const& url)
{
    ParsedUrl parsed(curl_url(), curl_url_cleanup);
    if (parse_url(url, parsed) != CURLUE_OK)
        return std::nullopt;
    return url_part(parsed, CURLUPART_SCHEME);
}

std::optional<std::string> url_host(std::string const& url)
{
    ParsedUrl parsed(curl_url(), curl_url_cleanup);
    if (parse_url(url, parsed) != CURLUE_OK)
        return std::nullopt;
    auto host = url_part(parsed, CURLUPART_HOST);
    if (host && host->size() >= 2 && host->front() == '[' && host->back() == ']')
        *host = host->substr(1, host->size() - 2);
    return host;
}

bool names_this_computer(std::string const& url)
{
    auto const host = url_host(url);
    if (!host)
        return false;
    auto const name = text::ascii_lower(*host);
    return name == "127.0.0.1" || name == "::1" || name == "localhost";
}

}
