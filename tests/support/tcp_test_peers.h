#pragma once

// TCP peers on 127.0.0.1 for tests of time limits and failed connections.

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>

#include <boost/asio/io_context.hpp>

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

// A port on 127.0.0.1 that nothing listens on: bound by the system, noted, closed.
std::uint16_t closed_port();

}
