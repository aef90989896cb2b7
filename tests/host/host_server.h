#pragma once

// The test host's loopback HTTP server: the page at / (the embedded files, served as the window
// serves them), the page's bridge at POST /__ipc and GET /__events, and the record of opened
// links at GET /__opened. It runs on a thread of its own; command bodies never run on it.

#include <cstdint>
#include <memory>
#include <thread>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>

#include "app/application.h"
#include "core/result.h"
#include "host_application.h"

namespace welkinor::host {

struct HostServices {
    Application& app;
    // The host's main loop: synchronous commands run there, one at a time, as in the program.
    asio::any_io_executor main_loop;
    EventStreams& events;
    OpenedLinks& links;
};

class HostServer {
public:
    // Listens on 127.0.0.1:`port` (0 picks a free port). `services` must outlive the server.
    static Result<std::unique_ptr<HostServer>> start(HostServices services, std::uint16_t port);
    ~HostServer();
    HostServer(HostServer const&) = delete;
    HostServer& operator=(HostServer const&) = delete;

    std::uint16_t port() const { return m_port; }

private:
    explicit HostServer(HostServices services);

    HostServices m_services;
    LinkOpener m_opener;
    asio::io_context m_context;
    std::uint16_t m_port { 0 };
    std::thread m_thread;
};

}
