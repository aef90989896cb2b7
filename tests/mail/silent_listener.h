#pragma once

#include <cstdint>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace welkinor::testing {

// A TCP listener that takes connections into its backlog and never says a word. Not named
// SilentListener: the support library has a class of that name, and two would break the link.
class BacklogListener {
public:
    BacklogListener()
        : m_acceptor(m_io, { boost::asio::ip::make_address("127.0.0.1"), 0 })
    {
        m_acceptor.non_blocking(true);
    }
    std::uint16_t port() const { return m_acceptor.local_endpoint().port(); }
    // Whether anybody has connected so far.
    bool was_reached()
    {
        boost::asio::ip::tcp::socket socket(m_io);
        boost::system::error_code error;
        m_acceptor.accept(socket, error);
        return !error;
    }

private:
    boost::asio::io_context m_io;
    boost::asio::ip::tcp::acceptor m_acceptor;
};

}
