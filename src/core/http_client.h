#pragma once

// The one HTTP client (libcurl over OpenSSL). Built per operation; each request gets its own easy
// handle on the runtime's HTTP engine (curl's multi interface on one thread), so a waiting request
// holds no thread and a slow peer never holds up another peer or the blocking pool.
// Certificates and host names are always checked; only http and https are spoken; redirects are
// not followed. A transport failure is a value, and a non-2xx status is a response, not a failure.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/runtime.h"

namespace welkinor {

struct HttpHeader {
    std::string name;
    std::string value;

    bool operator==(HttpHeader const&) const = default;
};

enum class HttpMethod {
    Get,
    Post,
    Put,
    Patch,
    Delete,
};

// For requests whose caller has nothing better to say about the answer's size.
inline constexpr std::size_t default_answer_limit = 1024 * 1024;

struct HttpRequest {
    HttpMethod method = HttpMethod::Get;
    std::string url;
    // Sent in this order. Values may hold secrets (API keys): they never appear in a failure text.
    std::vector<HttpHeader> headers;
    std::string body;
    // The whole exchange, connecting included, counted from when the request was asked for.
    // Each call site passes its own limit.
    std::chrono::milliseconds time_limit = std::chrono::seconds(60);
    // The largest answer body taken, in bytes: a peer's answer is held in memory whole, so each
    // call site states what its answer can sensibly hold. A larger answer (or one announcing a
    // larger length) fails as soon as it passes the bound.
    std::size_t answer_limit = default_answer_limit;
};

struct HttpResponse {
    int status = 0;
    // Names lower-cased, in arrival order, repeats kept.
    std::vector<HttpHeader> headers;
    std::string body;

    // The first value of a header; `name` in lower case.
    std::optional<std::string_view> header(std::string_view name) const;
};

enum class HttpFailureKind {
    TimedOut,
    // Address lookup, TCP connection or TLS handshake (certificate check included) failed.
    CouldNotConnect,
    // Connected, but the peer closed or broke the connection before the first line of an answer.
    NoAnswer,
    Other,
};

struct HttpFailure {
    HttpFailureKind kind = HttpFailureKind::Other;
    // curl's own description (or ours, for a request refused before sending); never a header
    // value or the address.
    std::string text;
};

using HttpOutcome = std::variant<HttpResponse, HttpFailure>;

struct HttpClientOptions {
    // A PEM file of extra trust anchors, added to the system bundle. Test binaries only; the
    // product never sets it (and never reads it from the environment).
    std::optional<std::filesystem::path> extra_trust_anchors;
};

// The host an address names, as this client's parser reads it (IPv6 without its brackets); none
// when the address does not parse. For deciding what an address points at, never by substring.
std::optional<std::string> url_host(std::string const& url);

// The scheme of an address as this client reads it, in lower case ("http:/host" is http too);
// none when the address does not parse. Decide what an address speaks by this, never by its text.
std::optional<std::string> url_scheme(std::string const& url);

// Whether an address's host is this computer: exactly 127.0.0.1, ::1 or localhost (in any letter
// case). A text prefix would take "http://localhost.example.com" for this computer.
bool names_this_computer(std::string const& url);

class HttpClient {
public:
    explicit HttpClient(Runtime& runtime, HttpClientOptions options = {});

    // Cancelling the awaiting task ends the wait at once and drops the transfer.
    asio::awaitable<HttpOutcome> send(HttpRequest request) const;

private:
    Runtime& m_runtime;
    HttpClientOptions m_options;
};

}
