#include "mcp/mcp_http_front.h"

#include <chrono>
#include <exception>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

#include "core/runtime.h"
#include "mcp/mcp_dispatch.h"
#include "mcp/mcp_http_rules.h"
#include "mcp/mcp_server_run.h"
#include "mcp/mcp_sessions.h"
#include "mcp/mcp_settings.h"
#include "mcp/mcp_state.h"

namespace welkinor {

namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;

namespace {

// How long the accept loop rests after a failed accept (out of file descriptors, say), so a
// lasting failure does not keep a core busy.
constexpr auto accept_failure_pause = std::chrono::milliseconds(100);
// What is read and dropped of a refused body before the connection closes, at most.
constexpr std::size_t drain_limit = 8 * mcp_body_limit;
constexpr auto drain_time = std::chrono::seconds(2);

// How much a read takes from the socket at once.
constexpr std::size_t read_size = 4096;
// What a client may send ahead (its next requests) while its request is handled; beyond that it
// is no longer read until the answer is out.
constexpr std::size_t read_ahead_limit = 64 * 1024;

using Request = http::request<http::string_body>;
using RequestParser = http::request_parser<http::string_body>;
// A socket whose reads and writes can carry a time limit; it closes when the limit passes.
using Stream = beast::tcp_stream;

struct McpResponse {
    unsigned status { 200 };
    std::optional<std::pair<std::string, std::string>> extra_header;
    // None only for 202, whose body is empty.
    std::optional<json::Json> body;
};

McpResponse error_response(unsigned status, std::string_view text)
{
    return { status, std::nullopt, json::Json { { "error", text } } };
}

std::optional<std::string_view> header_value(Request const& request, http::field field)
{
    auto const found = request.find(field);
    if (found == request.end())
        return std::nullopt;
    return std::string_view(found->value().data(), found->value().size());
}

std::optional<std::string_view> header_value(Request const& request, std::string_view name)
{
    auto const found = request.find(beast::string_view(name.data(), name.size()));
    if (found == request.end())
        return std::nullopt;
    return std::string_view(found->value().data(), found->value().size());
}

// Steps 1 to 6: path, Host, Origin, key and method, on the request's head. A response for a
// request that ends here (DELETE included); none for a POST that goes on to its body. The
// connection counts as the assistant's once a request on it showed the key, and no longer once
// one showed another.
std::optional<McpResponse> check_head(
    McpState& state, Request const& request, std::string const& key, McpConnectionSlot& connection)
{
    auto const target = request.target();
    if (!is_mcp_path(std::string_view(target.data(), target.size())))
        return error_response(404, "not found");
    if (!is_loopback_host(header_text(header_value(request, http::field::host))))
        return error_response(403, "host not allowed");
    if (request.find(http::field::origin) != request.end())
        return error_response(403, "browser requests are not allowed");

    auto const given = header_text(header_value(request, http::field::authorization));
    // Without a key nothing is served: "Bearer " alone must never pass.
    if (key.empty() || !same_key_text(given, fmt::format("Bearer {}", key))) {
        connection.keyed.store(false, std::memory_order_relaxed);
        return error_response(401, "wrong or missing key");
    }
    connection.keyed.store(true, std::memory_order_relaxed);

    auto const session = header_text(header_value(request, "mcp-session-id"));
    if (request.method() == http::verb::delete_) {
        remove_mcp_session(state, session);
        return McpResponse { 200, std::nullopt, json::Json::object() };
    }
    if (request.method() != http::verb::post)
        return McpResponse { 405, std::pair<std::string, std::string>("allow", "POST, DELETE"),
            json::Json { { "error", "POST only" } } };
    return std::nullopt;
}

// The key for this request: from memory, read from the settings only when not known yet.
asio::awaitable<std::string> current_key(std::shared_ptr<McpState> state)
{
    if (auto const known = mcp_known_key(*state))
        co_return *known;
    auto reading = run_blocking(state->runtime, [state] { return mcp_key(*state); });
    auto key = co_await std::move(reading);
    co_return key;
}

// Ends when the client closes the connection (or it fails) while its request is handled. What
// the client sends meanwhile (its next request) stays in the buffer for later.
asio::awaitable<void> client_gone(Stream& stream, beast::flat_buffer& buffer)
{
    for (;;) {
        boost::system::error_code error;
        if (buffer.size() >= read_ahead_limit) {
            co_await stream.socket().async_wait(
                tcp::socket::wait_error, asio::redirect_error(asio::use_awaitable, error));
        } else {
            auto const read = co_await stream.async_read_some(
                buffer.prepare(read_size), asio::redirect_error(asio::use_awaitable, error));
            buffer.commit(read);
        }
        if (error == asio::error::operation_aborted)
            throw boost::system::system_error(error);
        if (error)
            co_return;
    }
}

// Steps 8 to 11: the body read as JSON, each message dispatched in turn.
asio::awaitable<McpResponse> answer_post(std::shared_ptr<McpState> state, Request const& request, McpClientGone gone)
{
    auto parsed = json::parse(request.body());
    if (parsed.is_error())
        co_return McpResponse { 400, std::nullopt, jsonrpc_error(nullptr, -32700, "Parse error") };
    auto value = parsed.release_value();
    std::string const session(header_text(header_value(request, "mcp-session-id")));

    bool const batch = value.is_array();
    std::vector<json::Json> messages;
    if (batch)
        messages.assign(std::make_move_iterator(value.begin()), std::make_move_iterator(value.end()));
    else
        messages.push_back(std::move(value));

    json::Json replies = json::Json::array();
    std::optional<std::string> new_session;
    for (auto& message : messages) {
        auto dispatching = mcp_dispatch(state, std::move(message), session, gone);
        auto outcome = co_await std::move(dispatching);
        if (outcome.reply)
            replies.push_back(std::move(*outcome.reply));
        if (outcome.new_session)
            new_session = std::move(outcome.new_session);
    }

    McpResponse response;
    if (new_session)
        response.extra_header.emplace("mcp-session-id", std::move(*new_session));
    if (replies.empty()) {
        response.status = 202;
    } else {
        response.status = 200;
        response.body = batch ? std::move(replies) : std::move(replies[0]);
    }
    co_return response;
}

constexpr std::string_view continue_line = "HTTP/1.1 100 Continue\r\n\r\n";

bool expects_continue(Request const& request)
{
    auto const expect = request.find(http::field::expect);
    return expect != request.end() && beast::iequals(expect->value(), "100-continue");
}

enum class KeepAlive {
    No,
    Yes,
};

http::response<http::string_body> build_response(McpResponse const& response, unsigned version, KeepAlive keep_alive)
{
    http::response<http::string_body> message { static_cast<http::status>(response.status), version };
    message.set("content-type", "application/json");
    if (response.extra_header)
        message.set(response.extra_header->first, response.extra_header->second);
    if (response.status != 202 && response.body)
        message.body() = json::dump(*response.body);
    message.set("content-length", std::to_string(message.body().size()));
    if (keep_alive == KeepAlive::No)
        message.set("connection", "close");
    else if (version < 11)
        message.set("connection", "keep-alive");
    return message;
}

// Ends a connection whose client may still be sending a body nobody will read: closing with
// unread bytes would reset the connection and could take the refusal with it, so the rest is
// read and dropped for a moment first.
asio::awaitable<void> close_after_refusal(Stream& stream)
{
    boost::system::error_code error;
    stream.socket().shutdown(tcp::socket::shutdown_send, error);
    stream.expires_after(drain_time);
    std::vector<char> discard(64 * 1024);
    std::size_t total = 0;
    while (!error && total < drain_limit) {
        total += co_await stream.async_read_some(asio::buffer(discard), asio::redirect_error(asio::use_awaitable, error));
    }
}

// Waits for the next request's head. A new connection must send it whole within the head limit;
// a kept-alive one may first rest for the idle limit, and once its next request has begun, that
// request's head must be whole within the head limit. Past a limit the stream closes.
asio::awaitable<boost::system::error_code> read_head(
    McpState& state, Stream& stream, beast::flat_buffer& buffer, RequestParser& parser, bool first_request)
{
    boost::system::error_code error;
    if (first_request) {
        stream.expires_after(state.head_limit.load());
    } else if (buffer.size() == 0) {
        stream.expires_after(state.idle_limit.load());
        auto const read = co_await stream.async_read_some(
            buffer.prepare(read_size), asio::redirect_error(asio::use_awaitable, error));
        if (error)
            co_return error;
        buffer.commit(read);
        stream.expires_after(state.head_limit.load());
    } else {
        stream.expires_after(state.head_limit.load());
    }
    co_await http::async_read_header(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, error));
    co_return error;
}

// Ends when the run asks the connection to make room for a newer one.
asio::awaitable<void> room_wanted(std::shared_ptr<McpMakeRoomSignal> signal)
{
    auto [error] = co_await signal->async_receive(asio::as_tuple(asio::use_awaitable));
    if (error)
        throw boost::system::system_error(error);
}

// What has already arrived of the head, parsed without waiting for more: success only when it
// is whole. A client's bytes that are in the socket count as arrived.
boost::system::error_code read_waiting_head(Stream& stream, beast::flat_buffer& buffer, RequestParser& parser)
{
    boost::system::error_code error;
    auto const waiting = stream.socket().available(error);
    if (error)
        return error;
    if (waiting > 0) {
        auto const read = stream.socket().read_some(buffer.prepare(waiting), error);
        if (error)
            return error;
        buffer.commit(read);
    }
    while (!parser.is_header_done()) {
        auto const used = parser.put(buffer.data(), error);
        buffer.consume(used);
        if (error)
            return error;
    }
    return {};
}

// read_head, unless the run asks the connection to make room first: then only a head that has
// already arrived is read.
asio::awaitable<boost::system::error_code> read_head_or_make_room(McpState& state, McpConnectionSlot& connection,
    Stream& stream, beast::flat_buffer& buffer, RequestParser& parser, bool first_request)
{
    // The assistant's connection never makes room.
    if (connection.keyed.load(std::memory_order_relaxed)) {
        auto reading = read_head(state, stream, buffer, parser, first_request);
        co_return co_await std::move(reading);
    }
    auto executor = co_await asio::this_coro::executor;
    // The group is a named local: g++ 12 destroys temporaries of an awaited full-expression twice.
    auto group = asio::experimental::make_parallel_group(
        asio::co_spawn(executor, read_head(state, stream, buffer, parser, first_request), asio::deferred),
        asio::co_spawn(executor, room_wanted(connection.make_room), asio::deferred));
    auto outcome = co_await std::move(group).async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    if (std::get<0>(outcome)[0] == 0) {
        if (auto const& failure = std::get<1>(outcome))
            std::rethrow_exception(failure);
        co_return std::get<2>(outcome);
    }
    // A watcher that failed rather than was signalled was cancelled with this whole task.
    if (auto const& failure = std::get<3>(outcome))
        std::rethrow_exception(failure);
    co_return read_waiting_head(stream, buffer, parser);
}

// Serves the connection's requests one after another until the client closes it, it fails, a
// time limit passes, or the run closes it (which cancels this task).
asio::awaitable<void> serve_connection(
    tcp::socket socket, std::shared_ptr<McpState> state, std::shared_ptr<McpConnectionSlot> connection)
{
    Stream stream(std::move(socket));
    beast::flat_buffer buffer;
    McpClientGone const gone = [&stream, &buffer] { return client_gone(stream, buffer); };
    for (bool first_request = true;; first_request = false) {
        RequestParser parser;
        // The body's limit is set once the head has passed its checks: a refusal of the head
        // decides before the size does.
        parser.body_limit(boost::none);
        auto reading = read_head_or_make_room(*state, *connection, stream, buffer, parser, first_request);
        auto error = co_await std::move(reading);
        if (error)
            co_return;

        auto const version = parser.get().version();
        auto keep_alive = parser.get().keep_alive() ? KeepAlive::Yes : KeepAlive::No;
        auto const length = parser.content_length();
        bool const body_fits = !length || *length <= mcp_body_limit;
        auto keying = current_key(state);
        auto const key = co_await std::move(keying);
        McpResponse response;
        auto early = check_head(*state, parser.get(), key, *connection);
        // A refused request is still read within the head's limit; an accepted one is handled
        // for as long as it takes (an ask waits up to ten minutes).
        if (!early)
            stream.expires_never();
        if (early) {
            response = std::move(*early);
        } else if (!body_fits) {
            response = error_response(413, "too large");
        }
        if (!parser.is_done() && body_fits && !early && expects_continue(parser.get())) {
            // A client that waits for leave to send its body (curl does for large ones) gets it.
            co_await asio::async_write(stream, asio::buffer(continue_line), asio::redirect_error(asio::use_awaitable, error));
            if (error)
                co_return;
        }
        if (!parser.is_done() && body_fits && !(early && expects_continue(parser.get()))) {
            // Read also after a refusal, so the connection stays usable for the next request.
            parser.body_limit(mcp_body_limit);
            co_await http::async_read(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, error));
            if (error && !early)
                response = error_response(413, "too large");
        }
        stream.expires_never();
        if (!early && body_fits && !error) {
            auto answering = answer_post(state, parser.get(), gone);
            response = co_await std::move(answering);
        }
        bool const body_unread = !parser.is_done();
        if (body_unread)
            keep_alive = KeepAlive::No;
        // Asked to make room: only the assistant's connection stays.
        if (connection->making_room.load(std::memory_order_relaxed) && !connection->keyed.load(std::memory_order_relaxed))
            keep_alive = KeepAlive::No;

        auto message = build_response(response, version, keep_alive);
        if (parser.get().method() == http::verb::head) {
            // A HEAD answer has no body; the length says what a GET would have got. A body here
            // would be read as the start of the next response on this connection.
            http::response_serializer<http::string_body> serializer(message);
            co_await http::async_write_header(stream, serializer, asio::redirect_error(asio::use_awaitable, error));
        } else {
            co_await http::async_write(stream, message, asio::redirect_error(asio::use_awaitable, error));
        }
        if (error)
            co_return;
        if (keep_alive == KeepAlive::No) {
            if (body_unread) {
                auto closing = close_after_refusal(stream);
                co_await std::move(closing);
            } else {
                stream.socket().shutdown(tcp::socket::shutdown_both, error);
            }
            co_return;
        }
    }
}

// The listener of one run, kept in its accept loop's frame: however the frame ends (the run
// stopped, a failure, or a task that never ran), the listener is closed and the run told so, so
// that a stop can wait until its port is free.
class RunListener {
public:
    RunListener(tcp::acceptor acceptor, std::shared_ptr<McpServerRun> run)
        : m_acceptor(std::move(acceptor))
        , m_run(std::move(run))
    {
    }
    // The one moved from holds no run and tells nothing.
    RunListener(RunListener&&) = default;
    RunListener& operator=(RunListener&&) = delete;
    ~RunListener()
    {
        if (!m_run)
            return;
        boost::system::error_code ignored;
        m_acceptor.close(ignored);
        m_run->listener_closed();
    }

    tcp::acceptor& acceptor() { return m_acceptor; }
    McpServerRun& run() { return *m_run; }

private:
    tcp::acceptor m_acceptor;
    std::shared_ptr<McpServerRun> m_run;
};

asio::awaitable<void> accept_loop(std::shared_ptr<McpState> state, RunListener listener)
{
    auto executor = co_await asio::this_coro::executor;
    for (;;) {
        boost::system::error_code error;
        auto socket = co_await listener.acceptor().async_accept(asio::redirect_error(asio::use_awaitable, error));
        auto const cancelled = (co_await asio::this_coro::cancellation_state).cancelled();
        if (cancelled != asio::cancellation_type::none)
            co_return;
        if (error) {
            asio::steady_timer pause(executor, accept_failure_pause);
            co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, error));
            continue;
        }
        auto connection = std::make_shared<McpConnectionSlot>(executor);
        connection->task = spawn_cancellable(
            state->runtime, "assistant connection", serve_connection(std::move(socket), state, connection));
        listener.run().add_connection(std::move(connection));
    }
}

}

void spawn_mcp_accept_loop(std::shared_ptr<McpState> state, std::shared_ptr<McpServerRun> run, tcp::acceptor listener)
{
    auto& runtime = state->runtime;
    auto loop = accept_loop(state, RunListener(std::move(listener), run));
    run->set_accept_loop(spawn_cancellable(runtime, "assistant connector", std::move(loop)));
}

}
