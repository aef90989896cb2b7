#pragma once

// A scripted mail peer on 127.0.0.1 for conversations a real server will not hold: silence,
// odd answers, bytes pipelined after STARTTLS. Each accepted connection plays the next script;
// every line the client sends is recorded, and a line that differs from the script's
// expectation is noted as a mismatch (the script then stops and the connection closes).

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "support/http_test_server.h"

namespace welkinor::testing {

struct PeerStep;
using PeerScript = std::vector<PeerStep>;

// A point where a script stops until the test lets it go on, so that the test can change what is
// around the conversation at a moment it knows: it waits until the peer has reached() the hold,
// does its step, then release()s it. The peer's thread goes on serving other connections meanwhile.
class PeerHold {
public:
    bool reached() const;
    void release();

    // The peer's side: notes the hold reached and returns once it is released.
    boost::asio::awaitable<void> wait();

private:
    mutable std::mutex m_mutex;
    bool m_reached { false };
    bool m_released { false };
    // The peer's wait, which release() ends; owned by the waiting conversation, so that it goes
    // with the peer's loop.
    std::weak_ptr<boost::asio::steady_timer> m_waiting;
};

struct PeerStep {
    enum class Kind : unsigned char {
        Send,        // write `text` as it is (the script writes its own line ends)
        Expect,      // read one line (without CR LF) and compare it with `text`
        SkipTo,      // read lines (each recorded) until one equals `text`
        Pause,       // wait `pause` before the next step: a server slow to answer
        StartTls,    // the server side of a TLS handshake
        Close,       // close the connection
        AnswerEach,  // until the client closes, answer each line with the Send and Pause steps of `answer`
        Hold,        // wait until the test releases `hold`
    };
    Kind kind;
    std::string text;
    std::chrono::milliseconds pause {};
    std::function<PeerScript(std::string const& line)> answer {};
    std::shared_ptr<PeerHold> hold {};
};

// Script helpers: send("* OK ready\r\n"), expect("A1 LOGIN ..."), skip_to("."), pause(400ms),
// start_tls(), hang_up(), answer_each(...): a peer whose answers depend on the command, for
// conversations whose commands the test does not fix in advance; hold(h): the script waits there
// until the test releases `h`.
PeerStep send(std::string text);
PeerStep expect(std::string line);
PeerStep skip_to(std::string line);
PeerStep pause(std::chrono::milliseconds wait);
PeerStep start_tls();
PeerStep hang_up();
PeerStep answer_each(std::function<PeerScript(std::string const& line)> answer);
PeerStep hold(std::shared_ptr<PeerHold> hold);

class FakeImapServer {
public:
    // `identity` is needed only by scripts with StartTls steps, or with `implicit_tls`.
    enum class Tls : unsigned char { Plain, Implicit };
    explicit FakeImapServer(std::vector<PeerScript> scripts, std::optional<TlsIdentity> identity = std::nullopt,
        Tls tls = Tls::Plain);
    ~FakeImapServer();
    FakeImapServer(FakeImapServer const&) = delete;
    FakeImapServer& operator=(FakeImapServer const&) = delete;

    std::uint16_t port() const { return m_port; }
    // Every line received, over all connections, in order.
    std::vector<std::string> received() const;
    // Differences between the scripts and what arrived; empty when the client kept to them.
    std::vector<std::string> mismatches() const;
    std::size_t connections() const;
    // Connections whose client has closed (seen as end of stream after the script).
    std::size_t closed_by_client() const;

    struct State;

private:
    boost::asio::io_context m_context;
    std::shared_ptr<State> m_state;
    std::uint16_t m_port = 0;
    std::thread m_thread;
};

}
