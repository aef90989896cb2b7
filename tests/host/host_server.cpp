/*
 * Runs the test host's loopback HTTP server on an io_context driven by its own thread. accept_all
 * spawns one serve coroutine per connection. serve reads each request under a size cap and
 * dispatches on method and path: page calls are posted to the main loop and awaited through a
 * one-slot reply channel, /__events turns the connection into an event stream for the rest of its
 * life, /__opened lists recorded links, and any other GET is looked up among the embedded files.
 * Every connection uses the same HostServices references and link opener, which is why the
 * services must outlive the server; the destructor stops the context and joins the thread.
 */
#include "host_server.h"

#include <string>
#include <string_view>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

#include "app/dispatch.h"
#include "app/page_call.h"
#include "ui/embedded_ui.h"

namespace welkinor::host {

namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;

namespace {

// Calls are small JSON objects; anything this large is not the page.
constexpr std::size_t call_body_limit = 1024 * 1024;

using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;
using ReplyQueue = asio::experimental::concurrent_channel<void(boost::system::error_code, Reply)>;

std::string_view path_of(std::string_view target)
{
    // Drops any query or fragment: "/app.js?v=3#x" gives "/app.js"; with neither, find_first_of
    // returns npos and substr keeps the whole target.
    return target.substr(0, target.find_first_of("?#"));
}

Response plain_response(Request const& request, http::status status, std::string_view type, std::string body)
{
    // Echoes the request's HTTP version and keep-alive choice; prepare_payload sets Content-Length
    // from the body, so the body is set before it.
    Response response { status, request.version() };
    response.set(http::field::content_type, type);
    response.set(http::field::cache_control, "no-store");
    response.set("X-Content-Type-Options", "nosniff");
    response.body() = std::move(body);
    response.keep_alive(request.keep_alive());
    response.prepare_payload();
    return response;
}

// The embedded file, with the headers the window's scheme handler sends.
Response page_file(Request const& request)
{
    // Looked up by path alone, so a query string on the address still finds the file.
    auto const* file = ui::find_file(path_of(request.target()));
    if (!file)
        return plain_response(request, http::status::not_found, "text/plain; charset=utf-8", "no such file");
    auto response = plain_response(request, http::status::ok, file->mime_type, std::string(file->bytes));
    response.set("Content-Security-Policy", ui::content_security_policy());
    return response;
}

// {"ok": true, "value": …} or {"ok": false, "error": "text"}, as the page's HTTP transport reads it.
std::string envelope(Reply const& reply)
{
    json::OrderedJson answer = json::OrderedJson::object();
    if (reply.kind == ReplyKind::Success) {
        answer["ok"] = true;
        answer["value"] = reply.value;
    } else {
        answer["ok"] = false;
        // A failure whose value is a JSON string sends that text; any other value, such as
        // {"code":3}, is sent as its JSON dump.
        answer["error"] = reply.value.is_string() ? reply.value.get<std::string>() : json::dump(reply.value);
    }
    return json::dump(answer);
}

asio::awaitable<Response> answer_call(HostServices const& services, LinkOpener const& opener, Request const& request)
{
    auto executor = co_await asio::this_coro::executor;
    // One slot: try_send drops any reply that finds it full, so the main loop never blocks on this
    // queue.
    auto queue = std::make_shared<ReplyQueue>(executor, 1);
    ReplyChannel reply([queue](Reply answer) { (void)queue->try_send(boost::system::error_code {}, std::move(answer)); });
    // The body is copied into the task; app and opener are captured by reference, which rests on
    // the services outliving the server.
    asio::post(services.main_loop, [&app = services.app, &opener, body = request.body(), reply] {
        // On the main loop, routed exactly as the window's bridge routes a call.
        route_page_call(body, opener, [&app](Invocation invocation) { return invoke_handler(app, std::move(invocation)); }, reply);
    });
    // Waits on the server thread while the main loop runs the call; an error here (the channel
    // closed or the wait cancelled) becomes a failure envelope.
    auto [error, answer] = co_await queue->async_receive(asio::as_tuple(asio::use_awaitable));
    if (error)
        answer = Reply { ReplyKind::Failure, json::OrderedJson("the host stopped before the command replied") };
    // Always HTTP 200: success or failure travels in the envelope's ok field.
    co_return plain_response(request, http::status::ok, "application/json", envelope(answer));
}

Response opened_links(HostServices const& services, Request const& request)
{
    return plain_response(request, http::status::ok, "application/json", json::dump(json::Json(services.links.list())));
}

// Holds the connection as a server-sent-event stream until the page goes away. The stream is
// listening before its headers go out, so a page that has them gets every later event.
asio::awaitable<void> stream_events(tcp::socket& socket, EventStreams& events)
{
    // The queue lives on the socket's executor, so its receives resume on the server thread.
    auto queue = events.open(socket.get_executor());
    // Written by hand rather than through beast so the body can stay open; Connection: close
    // because this connection never goes back to request parsing.
    std::string_view const headers = "HTTP/1.1 200 OK\r\n"
                                     "Content-Type: text/event-stream\r\n"
                                     "Cache-Control: no-store\r\n"
                                     "X-Content-Type-Options: nosniff\r\n"
                                     "Connection: close\r\n"
                                     "\r\n";
    boost::system::error_code error;
    co_await asio::async_write(socket, asio::buffer(headers), asio::redirect_error(asio::use_awaitable, error));
    while (!error) {
        // closed is an error code, set when the channel is closed or the wait is cancelled.
        auto [closed, data] = co_await queue->async_receive(asio::as_tuple(asio::use_awaitable));
        if (closed)
            break;
        // A data line followed by a blank line ends one server-sent event.
        auto const message = fmt::format("data: {}\n\n", data);
        // A failed write, as when the page has gone, leaves error set and ends the loop.
        co_await asio::async_write(socket, asio::buffer(message), asio::redirect_error(asio::use_awaitable, error));
    }
    // Unregistered so publish stops offering events to this queue.
    events.close(queue);
}

asio::awaitable<void> serve(tcp::socket socket, HostServices const& services, LinkOpener const& opener)
{
    // Lives across requests, so bytes a client sent after one request are parsed as the next.
    beast::flat_buffer buffer;
    while (true) {
        boost::system::error_code error;
        http::request_parser<http::string_body> parser;
        // A body over 1 MiB fails the read, which ends the connection without a reply.
        parser.body_limit(call_body_limit);
        co_await http::async_read(socket, buffer, parser, asio::redirect_error(asio::use_awaitable, error));
        // Any read error, end of stream included, closes the connection without an answer.
        if (error)
            co_return;
        auto const request = parser.release();
        auto const path = path_of(request.target());

        Response response;
        if (path == "/__ipc" && request.method() == http::verb::post) {
            response = co_await answer_call(services, opener, request);
        } else if (path == "/__events" && request.method() == http::verb::get) {
            // The stream holds the connection until it ends, so serve returns instead of reading
            // another request.
            co_await stream_events(socket, services.events);
            co_return;
        } else if (path == "/__opened" && request.method() == http::verb::get) {
            response = opened_links(services, request);
        } else if (request.method() == http::verb::get) {
            response = page_file(request);
        } else {
            // Any method other than GET, except POST on /__ipc, gets 405.
            response = plain_response(request, http::status::method_not_allowed, "text/plain; charset=utf-8", "not allowed");
        }
        co_await http::async_write(socket, response, asio::redirect_error(asio::use_awaitable, error));
        // Closes after a failed write or when the client did not ask to keep the connection.
        if (error || !response.keep_alive())
            co_return;
    }
}

asio::awaitable<void> accept_all(tcp::acceptor acceptor, HostServices const& services, LinkOpener const& opener)
{
    auto executor = co_await asio::this_coro::executor;
    while (true) {
        // An accept failure throws out of this coroutine and ends the accept loop.
        auto socket = co_await acceptor.async_accept(asio::use_awaitable);
        // Each connection is its own coroutine on the same executor, so a page holding an event
        // stream open does not stall other requests.
        asio::co_spawn(executor, serve(std::move(socket), services, opener), asio::detached);
    }
}

}

// The opener is made once here and used by reference from every connection.
HostServer::HostServer(HostServices services)
    : m_services(services)
    , m_opener(services.links.opener())
{
}

Result<std::unique_ptr<HostServer>> HostServer::start(HostServices services, std::uint16_t port)
{
    // new rather than make_unique, because the constructor is private.
    std::unique_ptr<HostServer> server(new HostServer(services));
    boost::system::error_code error;
    tcp::acceptor acceptor(server->m_context);
    tcp::endpoint const endpoint(asio::ip::make_address_v4("127.0.0.1"), port);
    // Each step runs only when the one before succeeded, so error carries the first failure;
    // reuse_address lets a restarted host bind a port still in TIME_WAIT.
    if (acceptor.open(endpoint.protocol(), error); !error)
        acceptor.set_option(tcp::acceptor::reuse_address(true), error);
    if (!error)
        acceptor.bind(endpoint, error);
    if (!error)
        acceptor.listen(asio::socket_base::max_listen_connections, error);
    if (error)
        return Error::format("cannot listen on 127.0.0.1:{}: {}", port, error.message());
    // Read back from the socket: with port 0 the system picked one, and this is the port the tests
    // must connect to.
    server->m_port = acceptor.local_endpoint().port();
    // Spawned before the thread starts, so run() has work and does not return at once.
    asio::co_spawn(server->m_context, accept_all(std::move(acceptor), server->m_services, server->m_opener), asio::detached);
    server->m_thread = std::thread([context = &server->m_context] { context->run(); });
    return server;
}

HostServer::~HostServer()
{
    // stop() makes run() return so join can finish; coroutines still suspended are left
    // unfinished.
    m_context.stop();
    m_thread.join();
}

}
