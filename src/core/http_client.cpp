#include "core/http_client.h"

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>

#include <curl/curl.h>
#include <fmt/format.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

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

void ensure_curl_initialised()
{
    // Thread-safe once; done before the first easy handle rather than lazily inside curl.
    [[maybe_unused]] static bool const initialised = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
}

struct Transfer {
    HttpRequest const& request;
    std::atomic<bool> const& abort;
    std::optional<std::filesystem::path> const& extra_trust_anchors;
    HttpResponse response;
    // Whether a status line arrived: a connection lost before it is a peer that never answered.
    bool answered { false };
};

size_t on_body(char* data, size_t size, size_t count, void* user)
{
    auto& transfer = *static_cast<Transfer*>(user);
    transfer.response.body.append(data, size * count);
    return size * count;
}

std::string_view trimmed(std::string_view text)
{
    auto const first = text.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos)
        return {};
    auto const last = text.find_last_not_of(" \t\r\n");
    return text.substr(first, last - first + 1);
}

size_t on_header(char* data, size_t size, size_t count, void* user)
{
    auto& transfer = *static_cast<Transfer*>(user);
    std::string_view const line(data, size * count);
    // A new status line (after a 100 Continue, say) starts the headers afresh.
    if (line.starts_with("HTTP/")) {
        transfer.answered = true;
        transfer.response.headers.clear();
        return line.size();
    }
    auto const colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0)
        return line.size();
    std::string name(trimmed(line.substr(0, colon)));
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) {
        return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    });
    transfer.response.headers.push_back({ std::move(name), std::string(trimmed(line.substr(colon + 1))) });
    return line.size();
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t)
{
    auto const& transfer = *static_cast<Transfer*>(user);
    return transfer.abort.load() ? 1 : 0;
}

CURLcode on_ssl_context(CURL*, void* ssl_context, void* user)
{
    auto const& transfer = *static_cast<Transfer*>(user);
    auto* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_context));
    if (X509_STORE_load_file(store, transfer.extra_trust_anchors->c_str()) != 1)
        return CURLE_SSL_CACERT_BADFILE;
    return CURLE_OK;
}

HttpFailureKind kind_of(CURLcode code, bool answered)
{
    switch (code) {
    case CURLE_GOT_NOTHING:
        return HttpFailureKind::NoAnswer;
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
        return answered ? HttpFailureKind::Other : HttpFailureKind::NoAnswer;
    case CURLE_OPERATION_TIMEDOUT:
        return HttpFailureKind::TimedOut;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
        return HttpFailureKind::CouldNotConnect;
    default:
        return HttpFailureKind::Other;
    }
}

// Runs on the HTTP pool; blocks for the whole exchange.
HttpOutcome perform(HttpRequest const& request, std::atomic<bool> const& abort,
    std::optional<std::filesystem::path> const& extra_trust_anchors)
{
    ensure_curl_initialised();
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> handle(curl_easy_init(), curl_easy_cleanup);
    if (!handle)
        return refused("could not start an HTTP transfer");
    auto* easy = handle.get();

    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> header_list(nullptr, curl_slist_free_all);
    auto append_header = [&](std::string const& line) {
        header_list.reset(curl_slist_append(header_list.release(), line.c_str()));
    };
    for (auto const& header : request.headers) {
        // "Name:" alone would delete the header in curl; "Name;" sends it empty.
        append_header(header.value.empty() ? header.name + ";" : header.name + ": " + header.value);
    }
    // No "Expect: 100-continue" pause before larger bodies.
    append_header("Expect:");

    Transfer transfer { request, abort, extra_trust_anchors, {} };
    char error_text[CURL_ERROR_SIZE] = {};

    curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_NOPROXY, "localhost,127.0.0.1,::1");
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(request.time_limit.count()));
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, error_text);
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, header_list.get());
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &transfer);
    curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &transfer);
    if (extra_trust_anchors) {
        curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, on_ssl_context);
        curl_easy_setopt(easy, CURLOPT_SSL_CTX_DATA, &transfer);
    }

    bool const sends_body = request.method != HttpMethod::Get;
    switch (request.method) {
    case HttpMethod::Get:
        curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
        break;
    case HttpMethod::Post:
        curl_easy_setopt(easy, CURLOPT_POST, 1L);
        break;
    case HttpMethod::Put:
        curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, "PUT");
        break;
    case HttpMethod::Patch:
        curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, "PATCH");
        break;
    case HttpMethod::Delete:
        curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, "DELETE");
        break;
    }
    if (sends_body && (request.method != HttpMethod::Delete || !request.body.empty())) {
        // Binary-safe: the size is given, and curl reads the request's own buffer.
        curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
        curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request.body.data());
    }

    auto const code = curl_easy_perform(easy);
    if (code != CURLE_OK) {
        std::string text = error_text[0] ? std::string(error_text) : std::string(curl_easy_strerror(code));
        return HttpFailure { kind_of(code, transfer.answered), std::move(text) };
    }
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    transfer.response.status = static_cast<int>(status);
    return std::move(transfer.response);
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

    auto abort = std::make_shared<std::atomic<bool>>(false);
    auto call = [request = std::move(request), abort, anchors = m_options.extra_trust_anchors] {
        return perform(request, *abort, anchors);
    };
    std::function<void()> stop_transfer = [abort] { abort->store(true); };
    // Built outside the co_await expression: g++ 12 destroys temporaries of an awaited
    // full-expression twice.
    auto operation = detail::run_abandonable(m_runtime.http_executor(), std::move(call), std::move(stop_transfer));
    HttpOutcome outcome = co_await std::move(operation);
    co_return outcome;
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
