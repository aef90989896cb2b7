#include "support/tcp_test_peers.h"

#include <array>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace welkinor::testing {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

tcp::endpoint const loopback_any_port { asio::ip::make_address_v4("127.0.0.1"), 0 };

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
    std::string const chunk = "10000\r\n" + block + "\r\n";
    std::string const& piece = announced ? block : chunk;
    while (!error) {
        co_await asio::async_write(socket, asio::buffer(piece), asio::redirect_error(asio::use_awaitable, error));
        if (!error)
            state->written += block.size();
    }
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

std::uint16_t closed_port()
{
    asio::io_context context;
    tcp::acceptor acceptor(context, loopback_any_port);
    return acceptor.local_endpoint().port();
}

}
