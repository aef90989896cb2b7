#pragma once

// The running program as the test host plays it: no window and no tray. Events go to every page
// listening on the event stream; links the page or a command would open in the browser are
// recorded instead; an exit stops the host's main loop with its code.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include "app/application.h"
#include "core/runtime.h"
#include "platform/link_opener.h"

namespace welkinor::host {

namespace asio = boost::asio;

// One page's event stream: the events it has not yet been sent, as server-sent-event data lines.
using EventQueue = asio::experimental::concurrent_channel<void(boost::system::error_code, std::string)>;

// The pages listening on GET /__events. Thread-safe.
class EventStreams {
public:
    // A new stream whose queue lives on `executor`; it gets every event published from now on.
    std::shared_ptr<EventQueue> open(asio::any_io_executor executor);
    void close(std::shared_ptr<EventQueue> const& stream);
    // {"name": name, "payload": payload} to every open stream.
    void publish(std::string_view name, json::OrderedJson const& payload);

private:
    std::mutex m_mutex;
    std::set<std::shared_ptr<EventQueue>> m_streams;
};

// Every address handed to the browser, in order. Thread-safe.
class OpenedLinks {
public:
    // A link opener that records instead of starting a browser; it keeps the same checks as the
    // program's (http and https only).
    LinkOpener opener();
    std::vector<std::string> list() const;

private:
    struct Shared {
        mutable std::mutex mutex;
        std::vector<std::string> addresses;
    };
    std::shared_ptr<Shared> m_shared = std::make_shared<Shared>();
};

class HostApplication final : public Application {
public:
    // `stop_main_loop` ends the host's main loop; called on exit, from any thread.
    HostApplication(std::string version, Runtime& runtime, EventStreams& events, std::function<void()> stop_main_loop);

    std::string version() const override { return m_version; }
    Runtime& runtime() override { return m_runtime; }
    // There is no window to show.
    void show_main_window() override { }
    Result<void> emit(std::string_view event, json::OrderedJson payload) override;
    void exit(int code) override;

    // The code of the first exit asked for.
    std::optional<int> exit_code() const;

private:
    std::string m_version;
    Runtime& m_runtime;
    EventStreams& m_events;
    std::function<void()> m_stop_main_loop;
    mutable std::mutex m_mutex;
    std::optional<int> m_exit_code;
};

}
