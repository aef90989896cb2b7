/*
 * Runs scripted peers on a private io_context thread. The constructor binds an ephemeral loopback
 * port, spawns accept_all and starts the thread. Each accepted connection gets the script at its
 * index, and play() walks through it, reading lines through Connection, which moves to a TLS
 * stream after a handshake. Shared State behind one mutex collects received lines, mismatches and
 * counters for the test thread's accessors. PeerHold lets the test thread stop a conversation at a
 * known step through its own mutex and a weakly held timer.
 */
#include "support/fake_imap_server.h"

#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

namespace welkinor::testing {

namespace asio = boost::asio;
using asio::ip::tcp;

// Shared by pointer so the detached coroutines keep it alive. tls and mode are set before the
// thread starts and only read afterwards; the rest is guarded by mutex.
struct FakeImapServer::State {
    std::mutex mutex;
    std::vector<PeerScript> scripts;
    std::vector<std::string> received;
    std::vector<std::string> mismatches;
    std::size_t connections = 0;
    std::size_t closed_by_client = 0;
    std::unique_ptr<asio::ssl::context> tls;
    Tls mode = Tls::Plain;
};

namespace {

// The awaited operations return their error codes instead of throwing, so a broken connection ends
// a script through a note rather than an exception.
constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

// One accepted connection, plain or TLS, read line by line.
struct Connection {
    tcp::socket socket;
    // Null until a handshake; from then on reads and writes go through it. It refers to `socket`,
    // which is declared first and so is destroyed after it.
    std::unique_ptr<asio::ssl::stream<tcp::socket&>> tls;
    // Bytes read past a newline stay here for the next read_line. They are kept across a
    // handshake, so plaintext pipelined after the STARTTLS line is still returned as lines
    // afterwards.
    std::string buffer;

    asio::awaitable<boost::system::error_code> write(std::string const& text)
    {
        auto [error, count] = tls ? co_await asio::async_write(*tls, asio::buffer(text), tuple_awaitable)
                                  : co_await asio::async_write(socket, asio::buffer(text), tuple_awaitable);
        (void)count;
        co_return error;
    }

    // count includes the delimiter, and trailing CR and LF are stripped: "A1 NOOP\r\n" becomes "A1
    // NOOP". Any error, end of stream included, gives nullopt, and a final partial line without a
    // newline is never returned.
    asio::awaitable<std::optional<std::string>> read_line()
    {
        auto dynamic = asio::dynamic_buffer(buffer);
        auto [error, count] = tls ? co_await asio::async_read_until(*tls, dynamic, "\n", tuple_awaitable)
                                  : co_await asio::async_read_until(socket, dynamic, "\n", tuple_awaitable);
        if (error)
            co_return std::nullopt;
        std::string line = buffer.substr(0, count);
        buffer.erase(0, count);
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
            line.pop_back();
        co_return line;
    }

    asio::awaitable<bool> handshake(asio::ssl::context& context)
    {
        tls = std::make_unique<asio::ssl::stream<tcp::socket&>>(socket, context);
        auto [error] = co_await tls->async_handshake(asio::ssl::stream_base::server, tuple_awaitable);
        co_return !error;
    }
};

// note() returns void, so `co_return note(...)` records the reason and ends the conversation; the
// socket closes when the coroutine returns.
asio::awaitable<void> play(tcp::socket socket, PeerScript script, std::shared_ptr<FakeImapServer::State> state)
{
    Connection connection { std::move(socket), nullptr, {} };
    auto note = [&](std::string text) {
        std::lock_guard lock(state->mutex);
        state->mismatches.push_back(std::move(text));
    };
    auto note_closed = [&] {
        std::lock_guard lock(state->mutex);
        ++state->closed_by_client;
    };
    // Implicit mode handshakes before the first step and dereferences state->tls, so an identity
    // must have been given.
    if (state->mode == FakeImapServer::Tls::Implicit && !co_await connection.handshake(*state->tls))
        co_return note("the implicit TLS handshake failed");

    for (auto const& step : script) {
        switch (step.kind) {
        case PeerStep::Kind::Send:
            // write() returns the error code, which is true when the write failed.
            if (co_await connection.write(step.text))
                co_return note(fmt::format("could not send {:?}", step.text));
            break;
        case PeerStep::Kind::Expect: {
            auto line = co_await connection.read_line();
            if (!line)
                co_return note(fmt::format("the client closed before sending {:?}", step.text));
            {
                std::lock_guard lock(state->mutex);
                state->received.push_back(*line);
            }
            // The line is recorded before the comparison, so received() also shows the line that
            // did not match.
            if (*line != step.text)
                co_return note(fmt::format("expected {:?}, received {:?}", step.text, *line));
            break;
        }
        case PeerStep::Kind::SkipTo: {
            for (;;) {
                auto line = co_await connection.read_line();
                if (!line)
                    co_return note(fmt::format("the client closed before sending {:?}", step.text));
                // Every skipped line is recorded, including the one that matches.
                std::lock_guard lock(state->mutex);
                state->received.push_back(*line);
                if (*line == step.text)
                    break;
            }
            break;
        }
        case PeerStep::Kind::Pause: {
            asio::steady_timer timer(co_await asio::this_coro::executor, step.pause);
            co_await timer.async_wait(tuple_awaitable);
            break;
        }
        case PeerStep::Kind::StartTls:
            if (!co_await connection.handshake(*state->tls))
                co_return note("the STARTTLS handshake failed");
            break;
        case PeerStep::Kind::Close:
            // A scripted close is not counted in closed_by_client.
            co_return;
        case PeerStep::Kind::Hold:
            co_await step.hold->wait();
            break;
        case PeerStep::Kind::AnswerEach:
            // Only the Send and Pause steps of each answer are acted on; other kinds are ignored.
            while (auto line = co_await connection.read_line()) {
                {
                    std::lock_guard lock(state->mutex);
                    state->received.push_back(*line);
                }
                for (auto const& reply : step.answer(*line)) {
                    if (reply.kind == PeerStep::Kind::Pause) {
                        asio::steady_timer timer(co_await asio::this_coro::executor, reply.pause);
                        co_await timer.async_wait(tuple_awaitable);
                    } else if (reply.kind == PeerStep::Kind::Send && co_await connection.write(reply.text)) {
                        // This leaves only the loop over replies.
                        break; // the client has gone; the next read ends the loop
                    }
                }
            }
            // The client has closed: the read above met the end of the stream, and another read
            // after it never completes here, so the close is counted now.
            co_return note_closed();
        }
    }
    // After the script: record whatever else arrives until the client closes.
    while (auto line = co_await connection.read_line()) {
        std::lock_guard lock(state->mutex);
        state->received.push_back(*line);
    }
    // Any read error, not only end of stream, ends the loop above and is counted here.
    note_closed();
}

asio::awaitable<void> accept_all(tcp::acceptor acceptor, std::shared_ptr<FakeImapServer::State> state)
{
    auto executor = co_await asio::this_coro::executor;
    for (;;) {
        // An accept error, such as after the context is stopped, ends the acceptor loop.
        auto [error, socket] = co_await acceptor.async_accept(tuple_awaitable);
        if (error)
            co_return;
        PeerScript script;
        {
            std::lock_guard lock(state->mutex);
            // Connections beyond the scripts get an empty script, so they only record lines until
            // the client closes.
            if (state->connections < state->scripts.size())
                script = state->scripts[state->connections];
            ++state->connections;
        }
        // All conversations run interleaved on the single server thread.
        asio::co_spawn(executor, play(std::move(socket), std::move(script), state), asio::detached);
    }
}

}

PeerStep send(std::string text) { return { PeerStep::Kind::Send, std::move(text) }; }
PeerStep expect(std::string line) { return { PeerStep::Kind::Expect, std::move(line) }; }
PeerStep skip_to(std::string line) { return { PeerStep::Kind::SkipTo, std::move(line) }; }
PeerStep pause(std::chrono::milliseconds wait) { return { PeerStep::Kind::Pause, {}, wait }; }
PeerStep start_tls() { return { PeerStep::Kind::StartTls, {} }; }
PeerStep hang_up() { return { PeerStep::Kind::Close, {} }; }
PeerStep answer_each(std::function<PeerScript(std::string const& line)> answer)
{
    return { PeerStep::Kind::AnswerEach, {}, {}, std::move(answer) };
}
PeerStep hold(std::shared_ptr<PeerHold> hold) { return { PeerStep::Kind::Hold, {}, {}, {}, std::move(hold) }; }

bool PeerHold::reached() const
{
    std::lock_guard lock(m_mutex);
    return m_reached;
}

// The flag is set under the lock before the timer is read. A wait() that has not registered yet
// sees m_released and returns, and one that has registered is cancelled.
void PeerHold::release()
{
    std::shared_ptr<asio::steady_timer> waiting;
    {
        std::lock_guard lock(m_mutex);
        m_released = true;
        waiting = m_waiting.lock();
    }
    // The timer belongs to the peer's thread: it is cancelled there.
    if (waiting)
        asio::post(waiting->get_executor(), [waiting] { waiting->cancel(); });
}

asio::awaitable<void> PeerHold::wait()
{
    // A timer that expires at the maximum time point waits until it is cancelled. The hold keeps
    // only a weak pointer, so the timer is freed once the conversation ends.
    auto timer = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
    {
        std::lock_guard lock(m_mutex);
        m_reached = true;
        if (m_released)
            co_return;
        m_waiting = timer;
    }
    (void)co_await timer->async_wait(tuple_awaitable);
}

FakeImapServer::FakeImapServer(std::vector<PeerScript> scripts, std::optional<TlsIdentity> identity, Tls tls)
    : m_state(std::make_shared<State>())
{
    m_state->scripts = std::move(scripts);
    m_state->mode = tls;
    // Certificates are loaded only when an identity is given; StartTls steps and implicit mode
    // need them.
    if (identity) {
        m_state->tls = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
        m_state->tls->use_certificate_chain_file(identity->certificate_chain.string());
        m_state->tls->use_private_key_file(identity->private_key.string(), asio::ssl::context::pem);
    }
    // Port 0 lets the system choose; the port is read before the thread starts.
    tcp::acceptor acceptor(m_context, tcp::endpoint { asio::ip::make_address_v4("127.0.0.1"), 0 });
    m_port = acceptor.local_endpoint().port();
    asio::co_spawn(m_context, accept_all(std::move(acceptor), m_state), asio::detached);
    m_thread = std::thread([this] { m_context.run(); });
}

FakeImapServer::~FakeImapServer()
{
    // Stopping the context leaves pending coroutines unresumed, and the join waits for the thread
    // to exit.
    m_context.stop();
    m_thread.join();
}

std::vector<std::string> FakeImapServer::received() const
{
    std::lock_guard lock(m_state->mutex);
    return m_state->received;
}

std::vector<std::string> FakeImapServer::mismatches() const
{
    std::lock_guard lock(m_state->mutex);
    return m_state->mismatches;
}

std::size_t FakeImapServer::connections() const
{
    std::lock_guard lock(m_state->mutex);
    return m_state->connections;
}

std::size_t FakeImapServer::closed_by_client() const
{
    std::lock_guard lock(m_state->mutex);
    return m_state->closed_by_client;
}

}
