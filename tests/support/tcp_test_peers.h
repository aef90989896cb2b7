#pragma once

// TCP peers on 127.0.0.1 for tests of time limits and failed connections.

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace welkinor::testing {

// Accepts every connection and never answers. It reads and discards what arrives, so it notices
// when the client closes (the proof that an abandoned transfer really ended).
class SilentListener {
public:
    SilentListener();
    ~SilentListener();
    SilentListener(SilentListener const&) = delete;
    SilentListener& operator=(SilentListener const&) = delete;

    std::uint16_t port() const { return m_port; }
    std::size_t accepted() const { return m_state->accepted.load(); }
    std::size_t closed_by_client() const { return m_state->closed_by_client.load(); }

private:
    struct State {
        std::atomic<std::size_t> accepted { 0 };
        std::atomic<std::size_t> closed_by_client { 0 };
    };

    boost::asio::io_context m_context;
    std::shared_ptr<State> m_state = std::make_shared<State>();
    std::uint16_t m_port = 0;
    std::thread m_thread;
};

// Answers every request with a body that never ends (200 OK, 64 KiB chunks), announcing a length
// of 400 MiB or none at all, until the client closes. It counts the body bytes it got out, so a
// test can tell how much a client read before giving up.
class EndlessAnswer {
public:
    enum class Length {
        Announced,
        Unannounced,
    };

    explicit EndlessAnswer(Length length);
    ~EndlessAnswer();
    EndlessAnswer(EndlessAnswer const&) = delete;
    EndlessAnswer& operator=(EndlessAnswer const&) = delete;

    std::uint16_t port() const { return m_port; }
    std::size_t body_bytes_written() const { return m_state->written.load(); }
    std::size_t closed_by_client() const { return m_state->closed_by_client.load(); }

    // Shared with the connections' coroutines.
    struct State {
        Length length;
        std::atomic<std::size_t> written { 0 };
        std::atomic<std::size_t> closed_by_client { 0 };
    };

private:
    boost::asio::io_context m_context;
    std::shared_ptr<State> m_state;
    std::uint16_t m_port = 0;
    std::thread m_thread;
};

// A slow link in front of a real server: every connection to port() is relayed to `target` on
// 127.0.0.1, what the client sends at once, what the server answers at about `bytes_per_second`.
class SlowLink {
public:
    SlowLink(std::uint16_t target, std::size_t bytes_per_second);
    ~SlowLink();
    SlowLink(SlowLink const&) = delete;
    SlowLink& operator=(SlowLink const&) = delete;

    std::uint16_t port() const { return m_port; }

private:
    boost::asio::io_context m_context;
    std::uint16_t m_port = 0;
    std::thread m_thread;
};

// A listener whose queue of connections is full and never taken from: the system drops every
// further connection request unanswered, so a client stays in the middle of connecting (until
// its own limit) instead of being accepted or refused.
class FullBacklog {
public:
    FullBacklog();

    std::uint16_t port() const { return m_port; }
    // Whether a connection request to port() waits unanswered (a socket of this machine in SYN-SENT).
    bool has_waiting_attempt() const;

private:
    boost::asio::io_context m_context;
    boost::asio::ip::tcp::acceptor m_acceptor;
    // The one connection that fills the queue.
    boost::asio::ip::tcp::socket m_filler;
    std::uint16_t m_port = 0;
};

// A port on 127.0.0.1 that nothing listens on: bound by the system, noted, closed.
std::uint16_t closed_port();

// The same on ::1, the IPv6 loopback.
std::uint16_t closed_ipv6_port();

// `count` such ports, all different: each stays bound until every one is picked, since the
// system may hand a port it has just been given back once more.
std::vector<std::uint16_t> closed_ports(std::size_t count);

}
