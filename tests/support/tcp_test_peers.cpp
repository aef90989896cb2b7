#include "support/tcp_test_peers.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

namespace welkinor::testing {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// Port 0 lets the system pick a free port for each acceptor.
tcp::endpoint const loopback_any_port { asio::ip::make_address_v4("127.0.0.1"), 0 };

// Reads and discards until an error. Only end of file or a reset counts as the client closing;
// errors such as cancellation do not.
template<typename State>
asio::awaitable<void> drain(tcp::socket socket, std::shared_ptr<State> state)
{
    std::array<char, 4096> buffer {};
    boost::system::error_code error;
    while (!error)
        co_await socket.async_read_some(asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, error));
    if (error == asio::error::eof || error == asio::error::connection_reset)
        ++state->closed_by_client;
}

// Each accepted connection gets its own draining coroutine, so the loop goes straight back to
// accepting.
template<typename State>
asio::awaitable<void> accept_all(tcp::acceptor acceptor, std::shared_ptr<State> state)
{
    auto executor = co_await asio::this_coro::executor;
    while (true) {
        auto socket = co_await acceptor.async_accept(asio::use_awaitable);
        ++state->accepted;
        asio::co_spawn(executor, drain(std::move(socket), state), asio::detached);
    }
}

// Waits only for the first bytes of a request, without parsing them, before it starts answering.
asio::awaitable<void> answer_endlessly(tcp::socket socket, std::shared_ptr<EndlessAnswer::State> state)
{
    std::array<char, 4096> request {};
    boost::system::error_code error;
    co_await socket.async_read_some(asio::buffer(request), asio::redirect_error(asio::use_awaitable, error));
    if (error)
        co_return;
    bool const announced = state->length == EndlessAnswer::Length::Announced;
    std::string const head = announced
        ? "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 419430400\r\n\r\n"
        : "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n";
    co_await asio::async_write(socket, asio::buffer(head), asio::redirect_error(asio::use_awaitable, error));
    std::string const block(64 * 1024, ' ');
    // "10000" is the chunk size in hex, 65536, which equals the block. No terminating zero-size
    // chunk is ever sent.
    std::string const chunk = "10000\r\n" + block + "\r\n";
    std::string const& piece = announced ? block : chunk;
    while (!error) {
        co_await asio::async_write(socket, asio::buffer(piece), asio::redirect_error(asio::use_awaitable, error));
        if (!error)
            state->written += block.size();
    }
    // Any write error counts as the client closing.
    ++state->closed_by_client;
}

asio::awaitable<void> accept_endlessly(tcp::acceptor acceptor, std::shared_ptr<EndlessAnswer::State> state)
{
    auto executor = co_await asio::this_coro::executor;
    while (true) {
        auto socket = co_await acceptor.async_accept(asio::use_awaitable);
        asio::co_spawn(executor, answer_endlessly(std::move(socket), state), asio::detached);
    }
}

// Copies `from` to `to` in slices of a tenth of a second's worth, each after its time has come;
// with no rate, as fast as it arrives. Either side's end closes both.
asio::awaitable<void> pump(std::shared_ptr<tcp::socket> from, std::shared_ptr<tcp::socket> to, std::size_t bytes_per_second)
{
    // For example, 1000 bytes/s gives 100-byte slices, and each one is held back 100000 µs. 5
    // bytes/s gives slices of one byte. A rate of 0 reads 64 KiB at a time with no timer.
    std::size_t const slice = bytes_per_second == 0 ? 65536 : std::max<std::size_t>(bytes_per_second / 10, 1);
    std::vector<char> buffer(slice);
    asio::steady_timer timer(co_await asio::this_coro::executor);
    // Starting at the clock's epoch makes the first max pick the current time.
    auto due = std::chrono::steady_clock::time_point {};
    boost::system::error_code error;
    while (!error) {
        auto const count = co_await from->async_read_some(asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, error));
        if (error)
            break;
        if (bytes_per_second != 0) {
            // Time spent waiting for the server is no credit: the link never runs faster.
            due = std::max(due, std::chrono::steady_clock::now()) + std::chrono::microseconds(count * 1000000 / bytes_per_second);
            timer.expires_at(due);
            co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, error));
        }
        co_await asio::async_write(*to, asio::buffer(buffer.data(), count), asio::redirect_error(asio::use_awaitable, error));
    }
    // Closing both sockets makes the opposite pump's pending read or write fail, so it ends as
    // well.
    boost::system::error_code ignored;
    from->close(ignored);
    to->close(ignored);
}

asio::awaitable<void> relay_all(tcp::acceptor acceptor, std::uint16_t target, std::size_t bytes_per_second)
{
    auto executor = co_await asio::this_coro::executor;
    while (true) {
        auto client = std::make_shared<tcp::socket>(co_await acceptor.async_accept(asio::use_awaitable));
        auto server = std::make_shared<tcp::socket>(executor);
        boost::system::error_code error;
        co_await server->async_connect(
            { asio::ip::make_address_v4("127.0.0.1"), target }, asio::redirect_error(asio::use_awaitable, error));
        // The accepted client socket is dropped when the loop goes on, which closes that
        // connection.
        if (error)
            continue;
        // Only the server-to-client direction is slowed down.
        asio::co_spawn(executor, pump(client, server, 0), asio::detached);
        asio::co_spawn(executor, pump(server, client, bytes_per_second), asio::detached);
    }
}

}

EndlessAnswer::EndlessAnswer(Length length)
    : m_state(std::make_shared<State>())
{
    m_state->length = length;
    tcp::acceptor acceptor(m_context, loopback_any_port);
    m_port = acceptor.local_endpoint().port();
    asio::co_spawn(m_context, accept_endlessly(std::move(acceptor), m_state), asio::detached);
    m_thread = std::thread([this] { m_context.run(); });
}

EndlessAnswer::~EndlessAnswer()
{
    m_context.stop();
    m_thread.join();
}

SlowLink::SlowLink(std::uint16_t target, std::size_t bytes_per_second)
{
    tcp::acceptor acceptor(m_context, loopback_any_port);
    m_port = acceptor.local_endpoint().port();
    asio::co_spawn(m_context, relay_all(std::move(acceptor), target, bytes_per_second), asio::detached);
    m_thread = std::thread([this] { m_context.run(); });
}

SlowLink::~SlowLink()
{
    m_context.stop();
    m_thread.join();
}

SilentListener::SilentListener()
{
    tcp::acceptor acceptor(m_context, loopback_any_port);
    m_port = acceptor.local_endpoint().port();
    asio::co_spawn(m_context, accept_all(std::move(acceptor), m_state), asio::detached);
    m_thread = std::thread([this] { m_context.run(); });
}

SilentListener::~SilentListener()
{
    m_context.stop();
    m_thread.join();
}

// m_context is declared before these members, so it exists when they are built from it.
FullBacklog::FullBacklog()
    : m_acceptor(m_context)
    , m_filler(m_context)
{
    m_acceptor.open(tcp::v4());
    m_acceptor.bind(loopback_any_port);
    // A queue of none holds one connection: the filler's. Linux drops requests past it.
    m_acceptor.listen(0);
    m_port = m_acceptor.local_endpoint().port();
    // The connect completes against the queue, and the connection is never accepted.
    m_filler.connect({ loopback_any_port.address(), m_port });
}

bool FullBacklog::has_waiting_attempt() const
{
    // /proc/net/tcp: "sl local_address rem_address st ...", addresses as hex "ADDR:PORT", state 02
    // SYN-SENT.
    std::ifstream table("/proc/net/tcp");
    // The table shows ports as four uppercase hex digits; for example, port 8080 gives ":1F90".
    auto const remote = fmt::format(":{:04X}", m_port);
    std::string line;
    // Skips the header line.
    std::getline(table, line);
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, peer, state;
        fields >> slot >> local >> peer >> state;
        if (peer.ends_with(remote) && state == "02")
            return true;
    }
    return false;
}

std::uint16_t closed_port() { return closed_ports(1).front(); }

// The acceptor closes on return, which leaves the port unbound.
std::uint16_t closed_ipv6_port()
{
    asio::io_context context;
    tcp::acceptor bound(context, tcp::endpoint { asio::ip::make_address_v6("::1"), 0 });
    return bound.local_endpoint().port();
}

// Every acceptor stays in `bound` until the loop ends, so the system cannot hand out the same port
// twice. All of them close on return.
std::vector<std::uint16_t> closed_ports(std::size_t count)
{
    asio::io_context context;
    std::vector<tcp::acceptor> bound;
    std::vector<std::uint16_t> ports;
    for (std::size_t i = 0; i < count; ++i) {
        bound.emplace_back(context, loopback_any_port);
        ports.push_back(bound.back().local_endpoint().port());
    }
    return ports;
}

}
