#pragma once

// The window as a process of its own, seen from the core: started on Open, ended when the person
// closes the window. Its page calls arrive over the private channel and go to the page-call
// router; replies, events and the request to come forward go back the same way. The core lives
// on whatever the window process does: a window that dies, is killed or talks nonsense is cut
// off, and the next Open starts a new one. A call or answer too large for the channel ends only
// that call, with an error the page sees and a line in the log; the window stays. Main thread
// only, unless said otherwise.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <gio/gio.h>

#include "app/invocation.h"
#include "core/json.h"
#include "core/result.h"
#include "shell/started_window.h"
#include "shell/window_channel.h"
#include "shell/window_child.h"

namespace welkinor {

// Routes one page call (its JSON text) and answers it through the channel given.
using PageCallRouter = std::function<void(std::string_view text, ReplyChannel reply)>;
// Where the core notes what went wrong with its window (one line, without the program's name).
using WindowLog = std::function<void(std::string const& line)>;

// Writes the line to standard error, as the core's other start-up and window notes.
void log_to_stderr(std::string const& line);

class WindowProcess {
public:
    // `program` is the window program; it is started with the channel as file descriptor 3.
    WindowProcess(std::filesystem::path program, PageCallRouter router, WindowLog log = log_to_stderr);
    // The same with the router given later, before the main loop first runs (the channel is read
    // there): the start opens the window before the core has what page calls go to.
    explicit WindowProcess(std::filesystem::path program, WindowLog log = log_to_stderr);
    void set_router(PageCallRouter router) { m_router = std::move(router); }
    ~WindowProcess();
    WindowProcess(WindowProcess const&) = delete;
    WindowProcess& operator=(WindowProcess const&) = delete;

    // The one way the core brings the window forward: starts the window process when none is
    // running, else asks the running one to restore, show and focus its window. `startup_token`
    // is the token of the launch that asked (empty when none): the window is presented with it.
    Result<void> open_or_present(std::string const& startup_token = {});
    // Takes over the window process the launcher started (it is this process's child) in place
    // of starting one, and asks it to show its window with `startup_token`.
    void take_over(StartedWindow window, std::string const& startup_token);
    // Delivers an event to the page of the open window; nothing when there is none.
    void emit(std::string_view event, json::OrderedJson const& payload);
    // Closes the channel; the window process sees it and ends.
    void close();

    // The running window process, if any.
    std::optional<std::int64_t> pid() const;

private:
    void on_message(std::string_view body);
    void route(PageCallMessage call);
    void cut_off(std::string const& why);
    void open_channel(int fd);

    std::filesystem::path m_program;
    PageCallRouter m_router;
    WindowLog m_log;
    std::shared_ptr<WindowChannel> m_channel;
    std::unique_ptr<WindowChild> m_child;
    // Requests to come forward sent to the running window process, and the last it answered.
    std::uint64_t m_presents_sent { 0 };
    std::uint64_t m_presents_seen { 0 };
};

// The window program installed beside the running executable.
std::filesystem::path window_program_beside_this_one();

}
