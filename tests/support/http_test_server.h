#pragma once

// A scriptable HTTP/1.1 server on 127.0.0.1 (Beast, on its own thread). It answers each request
// with the next scripted reply, in order, and records every request exactly as it arrived.
// Fake providers grow from it: a reply is one step of a script, and a responder of their own
// answers whatever the script does not.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>

#include "core/http_client.h"

namespace welkinor::testing {

// How much of a reply reaches the client.
enum class ReplyDelivery {
    Whole,
    // The head announces the whole body (Content-Length), only the first `sent_bytes` of it are
    // sent, then the connection closes: a transfer broken off midway.
    CutShort,
    // Nothing at all: the request is read and recorded, then the connection stays open and
    // silent until the client gives up.
    Silent,
    // The request is read and recorded, then the connection closes without a byte of answer.
    HangUp,
};

struct ScriptedReply {
    unsigned status = 200;
    std::vector<HttpHeader> headers;
    std::string body;
    // Waited after the request has been read and recorded, before the answer goes out.
    std::chrono::milliseconds delay { 0 };
    ReplyDelivery delivery = ReplyDelivery::Whole;
    // CutShort only: how many bytes of `body` are sent before the connection closes.
    std::size_t sent_bytes = 0;
    // When set, the reply is made by this coroutine instead, on the server's thread and without
    // its lock: a peer that holds a request until something happens (a long poll).
    std::function<boost::asio::awaitable<ScriptedReply>()> later {};
};

struct RecordedRequest {
    std::string method;
    std::string target;
    // As sent: original case and order.
    std::vector<HttpHeader> headers;
    std::string body;

    // The first value of a header, by name in any case.
    std::optional<std::string> header(std::string_view name) const;
    // The target without its query.
    std::string_view path() const { return std::string_view(target).substr(0, target.find('?')); }
};

// A certificate chain and its key (PEM files) for a server that speaks TLS.
struct TlsIdentity {
    std::filesystem::path certificate_chain;
    std::filesystem::path private_key;
};

// Answers a request the script has no reply for. Runs on the server's thread with its lock held,
// so it must not call back into the server.
using UnscriptedResponder = std::function<ScriptedReply(RecordedRequest const&)>;

class HttpTestServer {
public:
    HttpTestServer();
    explicit HttpTestServer(TlsIdentity const& identity);
    ~HttpTestServer();
    HttpTestServer(HttpTestServer const&) = delete;
    HttpTestServer& operator=(HttpTestServer const&) = delete;

    std::uint16_t port() const { return m_port; }
    // "http://127.0.0.1:<port>" (https for a TLS server) followed by `target`.
    std::string url(std::string_view target = "/") const;

    // Appends a reply to the script. A request that finds the script empty goes to the
    // unscripted responder; without one it gets a 500 with the body "no scripted reply".
    void script(ScriptedReply reply);
    void answer_unscripted_with(UnscriptedResponder responder);

    std::vector<RecordedRequest> requests() const;
    std::size_t connections() const;

    struct Shared {
        mutable std::mutex mutex;
        std::deque<ScriptedReply> script;
        UnscriptedResponder unscripted;
        std::vector<RecordedRequest> requests;
        std::size_t connections = 0;
    };

private:
    explicit HttpTestServer(std::unique_ptr<boost::asio::ssl::context> tls);

    // Before the io_context: connections still open when it goes hold streams made from it.
    std::unique_ptr<boost::asio::ssl::context> m_tls;
    boost::asio::io_context m_context;
    Shared m_shared;
    std::uint16_t m_port = 0;
    std::thread m_thread;
};

// A peer that hangs: replies made by held() are not sent until release() (or the server stops).
// Any thread may release; replies held after that go out at once.
class ReplyGate {
public:
    ReplyGate();
    ScriptedReply held(ScriptedReply reply) const;
    void release();

private:
    std::shared_ptr<std::atomic<bool>> m_open;
};

}
