/*
 * Waits on a loopback listener for the browser's return from a sign-in and reads that request's
 * query. wait_for_sign_in_answer accepts one connection at a time, makes one read bounded by the
 * read limit, and passes the bytes to read_redirect_request. It then writes the page from
 * redirect_response and closes the socket. It loops until a request carried an answer, which it
 * returns. Nothing is kept from one connection to the next, and only the first line of a request
 * is looked at.
 */
#include "mail/microsoft_redirect.h"

#include <array>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "core/deadline.h"
#include "core/text.h"

namespace welkinor {

namespace {

using asio::ip::tcp;

// A request longer than this is cut at this size, and the target is taken from whatever part of
// the first line arrived.
constexpr std::size_t request_read_size = 8192;

// For "GET /?code=a&state=b HTTP/1.1", piece 0 is "GET" and piece 1 is "/?code=a&state=b". A line
// with one word or none gives an empty target.
std::string_view request_target(std::string_view first_line)
{
    // The second piece of the line split at white space (ASCII white space is all an HTTP
    // request line holds; anything else is no target we serve).
    auto const is_space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; };
    std::size_t index = 0;
    // Each piece skips the white space in front of it and then runs to the next white space or the
    // end of the line.
    for (int piece = 0; piece < 2; ++piece) {
        while (index < first_line.size() && is_space(first_line[index]))
            ++index;
        auto const start = index;
        while (index < first_line.size() && !is_space(first_line[index]))
            ++index;
        if (piece == 1)
            return first_line.substr(start, index - start);
    }
    return {};
}

// The message goes in as HTML without escaping; both callers pass fixed markup.
std::string page(std::string_view message)
{
    return fmt::format("<!doctype html><meta charset=utf-8><title>Welkinor</title><body style=\"font-family:sans-serif;"
                       "margin:3em\">{}</body>",
        message);
}

}

// A linear scan where the first match wins: for "code=a&code=b", the key "code" gives "a".
std::optional<std::string> query_param(SignInAnswer const& answer, std::string_view key)
{
    for (auto const& [name, value] : answer) {
        if (name == key)
            return value;
    }
    return std::nullopt;
}

std::optional<SignInAnswer> read_redirect_request(std::string_view bytes)
{
    auto const text = text::to_valid_utf8(bytes);
    // Only the first line counts, up to its line feed; a trailing carriage return is skipped later
    // as white space by request_target.
    auto target = request_target(std::string_view(text).substr(0, text.find('\n')));
    // As a URL read relative to http://localhost: the fragment is not part of it, and a target
    // that starts with "?" has the path "/". Anything that is not a path would change the host.
    target = target.substr(0, target.find('#'));
    if (target.empty() || (target.front() != '/' && target.front() != '?'))
        return std::nullopt;
    auto const question = target.find('?');
    auto const path = target.substr(0, question);
    // "/callback?code=x" is refused, while "/?code=x" and "?code=x" (empty path) pass.
    if (path != "/" && !path.empty())
        return std::nullopt;
    // A bare "/" has no query to read, so it gets the 404 like any other request.
    if (question == std::string_view::npos)
        return std::nullopt;
    auto pairs = form_decode(target.substr(question + 1));
    // A query with only a state, or only unrelated keys, is no answer and keeps the listener
    // waiting.
    if (!query_param(pairs, "code") && !query_param(pairs, "error"))
        return std::nullopt;
    return pairs;
}

std::string redirect_response(std::optional<SignInAnswer> const& answer)
{
    // Without an answer the body stays empty, so the 404 goes out with Content-Length 0.
    std::string status = "404 Not Found";
    std::string body;
    if (answer) {
        status = "200 OK";
        body = query_param(*answer, "code") ? page("<h2>Signed in.</h2><p>You can close this tab and go back to Welkinor.</p>")
                                            : page("<h2>Not signed in.</h2><p>Go back to Welkinor to see why or to try again.</p>");
    }
    // Connection: close matches the socket being shut down right after this one response.
    return fmt::format("HTTP/1.1 {}\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
        status, body.size(), body);
}

asio::awaitable<MailResult<SignInAnswer>> wait_for_sign_in_answer(tcp::acceptor& listener, RedirectListenerLimits limits)
{
    for (;;) {
        auto accepting = listener.async_accept(asio::as_tuple(asio::use_awaitable));
        // A failed accept ends the whole wait, not only this connection.
        auto [accept_error, socket] = co_await std::move(accepting);
        if (accept_error)
            co_return MailError::unreachable(accept_error.message());

        std::array<char, request_read_size> buffer {};
        // An empty result means the read limit passed first; the request then stays empty and gets
        // a 404.
        auto reading = with_deadline(limits.read_limit, socket.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable)));
        auto read = co_await std::move(reading);
        std::string_view request;
        if (read) {
            auto const [read_error, count] = *read;
            // A connection closed before it sent anything (a browser's spare connection) is an
            // empty request, like one that stays silent.
            if (read_error && read_error != asio::error::eof)
                co_return MailError::unreachable(read_error.message());
            // End of stream with nothing read gives count 0 and so an empty request.
            request = std::string_view(buffer.data(), count);
        }

        auto answer = read_redirect_request(request);
        auto const response = redirect_response(answer);
        // A failed write is ignored: the answer was already read, and it counts even if the
        // browser has gone.
        auto writing = asio::async_write(socket, asio::buffer(response), asio::as_tuple(asio::use_awaitable));
        (void)co_await std::move(writing);
        boost::system::error_code ignored;
        // Errors from shutdown and close are dropped, since the connection is finished either way.
        socket.shutdown(tcp::socket::shutdown_send, ignored);
        socket.close(ignored);
        // Only an answer leaves the loop; every other request just gets its page and the next
        // connection is accepted.
        if (answer)
            co_return std::move(*answer);
    }
}

}
