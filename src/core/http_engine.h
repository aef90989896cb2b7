#pragma once

// The one engine that drives every HTTP transfer of a runtime: a single thread running curl's
// multi interface. A waiting request holds no thread, so one slow peer (a Telegram that keeps
// seven card edits open) never delays another peer's request, and each request's time limit
// runs from the moment it was asked for, since it is handed to curl at once.
//
// HttpClient is its only user; the runtime owns it and stops it with its pools.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "core/http_client.h"

namespace welkinor::detail {

struct HttpTransfer;

class HttpEngine : public std::enable_shared_from_this<HttpEngine> {
public:
    using Done = std::function<void(HttpOutcome)>;

    // The handle a caller keeps to give up a transfer it no longer waits for.
    class Ticket {
    public:
        // Any thread; the engine drops the transfer (closing its connection) at its next turn.
        void abort();

    private:
        friend class HttpEngine;
        std::weak_ptr<HttpEngine> m_engine;
        std::shared_ptr<std::atomic<bool>> m_aborted;
    };

    // Starts the engine's thread.
    static std::shared_ptr<HttpEngine> start();
    ~HttpEngine();
    HttpEngine(HttpEngine const&) = delete;
    HttpEngine& operator=(HttpEngine const&) = delete;

    // Hands a checked request over. `done` runs once, on the engine's thread, with the outcome;
    // never for an aborted transfer, nor for one still running when the engine stops.
    Ticket submit(HttpRequest request, std::optional<std::filesystem::path> extra_trust_anchors, Done done);

    // Ends the thread, dropping every transfer; waits at most `grace` for it.
    void stop(std::chrono::milliseconds grace);

private:
    HttpEngine();
    void run();
    void wake();

    void* m_multi { nullptr };
    std::mutex m_mutex;
    std::vector<std::unique_ptr<HttpTransfer>> m_incoming;
    bool m_stopping { false };
    bool m_exited { false };
    std::condition_variable m_exit;
};

}
