/*
 * Runs an HTTP server as coroutines on a private io_context driven by one thread. accept_all takes
 * each loopback connection, counts it and spawns serve, going through a TLS handshake first when a
 * context was given. serve parses each request, records it in Shared and takes the next scripted
 * reply under Shared's mutex. It then applies the reply's later coroutine, delay and delivery mode
 * before writing. Methods the test thread calls touch Shared only under that mutex. ReplyGate
 * holds replies behind a shared atomic flag that a timer loop polls.
 */
#include "support/http_test_server.h"

#include <algorithm>
#include <array>
#include <cstddef>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

namespace welkinor::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;

namespace {

// A request body larger than 64 MiB makes async_read fail, and the connection then ends without a
// reply.
std::size_t const body_limit = 64 * 1024 * 1024;

bool equal_ignoring_case(std::string_view a, std::string_view b)
{
    // Bytes go through unsigned char so tolower stays defined above 127; different lengths compare
    // unequal because both ranges are bounded.
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](unsigned char x, unsigned char y) {
        return std::tolower(x) == std::tolower(y);
    });
}

ScriptedReply next_reply(HttpTestServer::Shared& shared, RecordedRequest recorded)
{
    std::lock_guard lock(shared.mutex);
    // The request is recorded before a reply is chosen, so requests() lists it even when the reply
    // is Silent or HangUp.
    shared.requests.push_back(std::move(recorded));
    if (shared.script.empty()) {
        if (shared.unscripted)
            return shared.unscripted(shared.requests.back());
        return ScriptedReply { 500, {}, "no scripted reply", {} };
    }
    // Replies are consumed in FIFO order, each by exactly one request.
    auto reply = std::move(shared.script.front());
    shared.script.pop_front();
    return reply;
}

// Holds the connection without a word until the client closes it, so a silent peer ends as soon
// as the transfer it stalled is abandoned.
template<typename Stream>
asio::awaitable<void> stay_silent(Stream& stream)
{
    std::array<char, 1024> discard {};
    boost::system::error_code error;
    // Any error, end of stream included, ends the loop; the read data is thrown away.
    while (!error)
        co_await stream.async_read_some(asio::buffer(discard), asio::redirect_error(asio::use_awaitable, error));
}

template<typename Stream>
asio::awaitable<void> serve(Stream stream, HttpTestServer::Shared* shared)
{
    // Kept across requests so bytes of a pipelined next request, read along with this one, reach
    // the next parse.
    beast::flat_buffer buffer;
    while (true) {
        boost::system::error_code error;
        // A fresh parser each time, since a parser handles one message.
        http::request_parser<http::string_body> parser;
        parser.body_limit(body_limit);
        co_await http::async_read(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, error));
        // Any read error, including a client closing between requests, ends the connection
        // quietly.
        if (error)
            co_return;
        auto request = parser.release();

        RecordedRequest recorded { std::string(request.method_string()), std::string(request.target()), {}, request.body() };
        for (auto const& field : request)
            recorded.headers.push_back({ std::string(field.name_string()), std::string(field.value()) });
        auto reply = next_reply(*shared, std::move(recorded));
        // The coroutine's result replaces the whole reply, delay and delivery included; it runs
        // without Shared's lock.
        if (reply.later) {
            auto making = reply.later();
            reply = co_await std::move(making);
        }

        if (reply.delay.count() > 0) {
            asio::steady_timer timer(stream.get_executor(), reply.delay);
            // An error from the wait is ignored and the reply still goes out.
            co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, error));
        }
        if (reply.delivery == ReplyDelivery::Silent) {
            co_await stay_silent(stream);
            co_return;
        }
        if (reply.delivery == ReplyDelivery::HangUp)
            co_return;
        // The status is cast unchecked, and the response echoes the request's HTTP version.
        http::response<http::string_body> response { static_cast<http::status>(reply.status), request.version() };
        for (auto const& header : reply.headers)
            response.insert(header.name, header.value);
        auto const announced = reply.body.size();
        if (reply.delivery == ReplyDelivery::CutShort)
            reply.body.resize(std::min(reply.sent_bytes, announced));
        response.body() = std::move(reply.body);
        // Only a Whole reply to a client asking for keep-alive keeps the connection; CutShort
        // closes after writing, so the client sees the short body end.
        response.keep_alive(request.keep_alive() && reply.delivery == ReplyDelivery::Whole);
        response.prepare_payload();
        // Set after prepare_payload, which counts only the bytes actually sent.
        if (reply.delivery == ReplyDelivery::CutShort)
            response.content_length(announced);
        co_await http::async_write(stream, response, asio::redirect_error(asio::use_awaitable, error));
        // Returning destroys the stream, which closes the connection.
        if (error || !response.keep_alive())
            co_return;
    }
}

asio::awaitable<void> serve_tls(tcp::socket socket, asio::ssl::context& tls, HttpTestServer::Shared* shared)
{
    // The stream takes over the socket; this connection was already counted, even if the handshake
    // fails.
    asio::ssl::stream<tcp::socket> stream(std::move(socket), tls);
    boost::system::error_code error;
    co_await stream.async_handshake(asio::ssl::stream_base::server, asio::redirect_error(asio::use_awaitable, error));
    if (error)
        co_return;
    co_await serve(std::move(stream), shared);
}

asio::awaitable<void> accept_all(tcp::acceptor acceptor, asio::ssl::context* tls, HttpTestServer::Shared* shared)
{
    auto executor = co_await asio::this_coro::executor;
    while (true) {
        auto socket = co_await acceptor.async_accept(asio::use_awaitable);
        {
            std::lock_guard lock(shared->mutex);
            // Counted at accept, before any handshake or request, so connections() includes peers
            // that never sent anything.
            ++shared->connections;
        }
        // Every connection runs on this one executor, so all of them share the server's single
        // thread.
        if (tls)
            asio::co_spawn(executor, serve_tls(std::move(socket), *tls, shared), asio::detached);
        else
            asio::co_spawn(executor, serve(std::move(socket), shared), asio::detached);
    }
}

}

std::optional<std::string> RecordedRequest::header(std::string_view name) const
{
    // Headers are searched in arrival order, so the first of repeated headers wins.
    for (auto const& field : headers) {
        if (equal_ignoring_case(field.name, name))
            return field.value;
    }
    return std::nullopt;
}

HttpTestServer::HttpTestServer()
    : HttpTestServer(std::unique_ptr<asio::ssl::context> {})
{
}

HttpTestServer::HttpTestServer(TlsIdentity const& identity)
    : HttpTestServer([&] {
        auto tls = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
        tls->use_certificate_chain_file(identity.certificate_chain.string());
        tls->use_private_key_file(identity.private_key.string(), asio::ssl::context::pem);
        return tls;
    }())
{
}

HttpTestServer::HttpTestServer(std::unique_ptr<asio::ssl::context> tls)
    : m_tls(std::move(tls))
{
    // Port 0 lets the kernel pick a free loopback port; it is bound here, so port() is valid once
    // the constructor returns.
    tcp::acceptor acceptor(m_context, { asio::ip::make_address_v4("127.0.0.1"), 0 });
    m_port = acceptor.local_endpoint().port();
    asio::co_spawn(m_context, accept_all(std::move(acceptor), m_tls.get(), &m_shared), asio::detached);
    // The thread starts last, after the acceptor, coroutine and state it will run are in place.
    m_thread = std::thread([this] { m_context.run(); });
}

HttpTestServer::~HttpTestServer()
{
    // stop makes run() return; join waits for it before any member is destroyed.
    m_context.stop();
    m_thread.join();
}

std::string HttpTestServer::url(std::string_view target) const
{
    return fmt::format("{}://127.0.0.1:{}{}", m_tls ? "https" : "http", m_port, target);
}

void HttpTestServer::script(ScriptedReply reply)
{
    std::lock_guard lock(m_shared.mutex);
    // May be called while requests are in flight; the lock orders it against next_reply.
    m_shared.script.push_back(std::move(reply));
}

void HttpTestServer::answer_unscripted_with(UnscriptedResponder responder)
{
    std::lock_guard lock(m_shared.mutex);
    m_shared.unscripted = std::move(responder);
}

std::vector<RecordedRequest> HttpTestServer::requests() const
{
    std::lock_guard lock(m_shared.mutex);
    // A copy taken under the lock, so later requests do not change it.
    return m_shared.requests;
}

std::size_t HttpTestServer::connections() const
{
    std::lock_guard lock(m_shared.mutex);
    return m_shared.connections;
}

ReplyGate::ReplyGate()
    : m_open(std::make_shared<std::atomic<bool>>(false))
{
}

namespace {

// A free coroutine with its parameters by value: the closure that starts it may go first.
boost::asio::awaitable<ScriptedReply> when_open(std::shared_ptr<std::atomic<bool>> open, ScriptedReply reply)
{
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    // Polls every 5 ms on the server's executor, so other connections keep being served while this
    // reply waits.
    while (!open->load()) {
        timer.expires_after(std::chrono::milliseconds(5));
        co_await timer.async_wait(boost::asio::use_awaitable);
    }
    co_return reply;
}

}

ScriptedReply ReplyGate::held(ScriptedReply reply) const
{
    ScriptedReply waiting;
    // The reply is captured by copy; each call of later starts its own coroutine with its own
    // copy.
    waiting.later = [open = m_open, reply] { return when_open(open, reply); };
    return waiting;
}

// Waiting replies see the flag within about one 5 ms poll.
void ReplyGate::release() { m_open->store(true); }

}
