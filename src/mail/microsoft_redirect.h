#pragma once

// The one-time listener the browser comes back to at the end of a Microsoft sign-in. It serves
// one connection after the other on 127.0.0.1 until a request to "/" carries `code` or `error`,
// answers each with a small page (or a 404), and leaves the rest to the sign-in.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "core/form_encoding.h"
#include "core/runtime.h"
#include "mail/mail_error.h"

namespace welkinor {

// The redirect's query as (key, value) pairs in order; a key may repeat.
using SignInAnswer = std::vector<FormField>;

// The value of the first pair with exactly this key.
std::optional<std::string> query_param(SignInAnswer const& answer, std::string_view key);

// What one request to the listener carries: from the bytes read, the request target of the
// first line; an answer only when the path is exactly "/" and the query has a `code` or an
// `error` key.
std::optional<SignInAnswer> read_redirect_request(std::string_view bytes);

// The complete HTTP response for a request: "Signed in." when the answer has a code, "Not signed
// in." when it has only an error, a 404 without text when the request carried no answer.
std::string redirect_response(std::optional<SignInAnswer> const& answer);

struct RedirectListenerLimits {
    // One read per connection; a connection that sends nothing within it counts as empty.
    std::chrono::steady_clock::duration read_limit = std::chrono::seconds(10);
};

// Serves connections one at a time until one carries an answer. Failing to accept or to read is
// Unreachable with the system's text. No overall limit: the caller wraps it in one.
asio::awaitable<MailResult<SignInAnswer>> wait_for_sign_in_answer(
    asio::ip::tcp::acceptor& listener, RedirectListenerLimits limits);

}
