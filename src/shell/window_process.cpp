#include "shell/window_process.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/standard_error.h"
#include "shell/launch_token.h"
#include "shell/main_loop.h"
#include "shell/program_paths.h"

namespace welkinor {

namespace {

}

void log_to_stderr(std::string const& line) { print_to_standard_error("welkinor: {}\n", line); }

WindowProcess::WindowProcess(std::filesystem::path program, PageCallRouter router, WindowLog log)
    : m_program(std::move(program))
    , m_router(std::move(router))
    , m_log(std::move(log))
{
}

WindowProcess::WindowProcess(std::filesystem::path program, WindowLog log)
    : m_program(std::move(program))
    , m_log(std::move(log))
{
}

WindowProcess::~WindowProcess()
{
    close();
}

std::optional<std::int64_t> WindowProcess::pid() const
{
    if (!m_child || !m_channel || !m_channel->is_open())
        return std::nullopt;
    return m_child->pid();
}

Result<void> WindowProcess::open_or_present(std::string const& startup_token)
{
    if (m_channel && m_channel->is_open()) {
        ++m_presents_sent;
        // A window process that died unnoticed fails the write, and a new one is started then.
        // The failed write lets go of the channel from inside send: it is kept alive until send returns.
        auto const channel = m_channel;
        channel->send(write_message(MessageToWindow { PresentMessage { startup_token } }));
        if (m_channel && m_channel->is_open())
            return {};
    }
    close();
    m_presents_sent = 0;
    m_presents_seen = 0;

    int ends[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0)
        return Error::format("the window's channel could not be made: {}", std::strerror(errno));

    GSubprocessLauncher* launcher = g_subprocess_launcher_new(G_SUBPROCESS_FLAGS_NONE);
    // The launcher closes its copy once the child has started; the child gets it as fd 3 and
    // no other descriptor of the core (database, listening sockets) beyond the standard three.
    g_subprocess_launcher_take_fd(launcher, ends[1], window_channel_fd);
    // A new window process takes the token as any launched program does, from its environment.
    if (!startup_token.empty())
        g_subprocess_launcher_setenv(launcher, startup_id_variable, startup_token.c_str(), TRUE);
    auto const program = m_program.string();
    auto const fd_text = std::to_string(window_channel_fd);
    GError* error = nullptr;
    GSubprocess* process = g_subprocess_launcher_spawn(launcher, &error, program.c_str(), channel_fd_option, fd_text.c_str(), nullptr);
    g_object_unref(launcher);
    if (!process) {
        ::close(ends[0]);
        auto failure = Error::format("the window could not be started: {}", error->message);
        g_error_free(error);
        return failure;
    }
    m_child = std::make_unique<WindowChild>(process);
    open_channel(ends[0]);
    return {};
}

void WindowProcess::take_over(StartedWindow window, std::string const& startup_token)
{
    close();
    m_presents_sent = 0;
    m_presents_seen = 0;
    m_child = std::make_unique<WindowChild>(window.pid());
    open_channel(window.release_channel());
    // The window has loaded its page meanwhile and shows when asked. One that died before this
    // fails the write, and a new one is started in its place (see cut_off).
    ++m_presents_sent;
    auto const channel = m_channel;
    channel->send(write_message(MessageToWindow { PresentMessage { startup_token } }));
}

void WindowProcess::open_channel(int fd)
{
    m_channel = WindowChannel::open(
        fd, [this](std::string_view body) { on_message(body); }, [this](std::string const& why) { cut_off(why); });
}

void WindowProcess::on_message(std::string_view body)
{
    auto message = read_message_to_core(body);
    if (message.is_error()) {
        cut_off(message.error().text);
        return;
    }
    if (auto* shown = std::get_if<WindowShownMessage>(&message.value())) {
        m_presents_seen = std::max(m_presents_seen, shown->presents_seen);
        return;
    }
    if (auto* refused = std::get_if<CallRefusedMessage>(&message.value())) {
        m_log(fmt::format("the window could not pass on a page call of {} bytes, more than the channel carries; "
                          "the page was told",
            refused->bytes));
        return;
    }
    if (auto* closed = std::get_if<WindowClosedMessage>(&message.value())) {
        // Closed after every request to come forward: the window process is done. Otherwise a
        // request is on its way and the window opens again when it arrives.
        m_presents_seen = std::max(m_presents_seen, closed->presents_seen);
        if (closed->presents_seen >= m_presents_sent)
            close();
        return;
    }
    route(std::get<PageCallMessage>(std::move(message.value())));
}

void WindowProcess::route(PageCallMessage call)
{
    std::weak_ptr<WindowChannel> weak = m_channel;
    auto const id = call.id;
    // A reply may come from any thread and after the window is gone: it goes back on the main
    // loop, to the channel it came from if that is still open.
    ReplyChannel reply([weak, id, log = m_log](Reply answer) {
        post_to_main_loop([weak, id, log, message = page_reply(id, answer)]() mutable {
            auto channel = weak.lock();
            if (!channel)
                return;
            auto const text = write_message(MessageToWindow { std::move(message) });
            if (channel->send(text) != ChannelSend::TooLarge)
                return;
            // The call still gets its answer, one the window can take.
            log(fmt::format("the answer to a page call was {} bytes, more than the channel carries; the page was "
                            "given an error instead",
                text.size()));
            PageReplyMessage const refused { id, ReplyKind::Failure, answer_too_large_text(text.size()) };
            channel->send(write_message(MessageToWindow { refused }));
        });
    });
    m_router(call.text, std::move(reply));
}

void WindowProcess::emit(std::string_view event, json::OrderedJson const& payload)
{
    if (!m_channel)
        return;
    auto const text = write_message(MessageToWindow { PageEventMessage { std::string(event), json::dump(payload) } });
    // A window that died unnoticed fails the write, which lets go of the channel from inside send:
    // it is kept alive until send returns.
    auto const channel = m_channel;
    if (channel->send(text) == ChannelSend::TooLarge)
        m_log(fmt::format(
            "the event \"{}\" was {} bytes, more than the channel carries; it was dropped", event, text.size()));
}

void WindowProcess::cut_off(std::string const& why)
{
    // An orderly close of the window ends its process and then the channel; anything else is a
    // window that broke the rules or died, and it is ended for sure.
    if (why != "the other end closed the channel")
        m_log(fmt::format("the window process was cut off: {}", why));
    // A request to come forward that the window never answered is not lost with it.
    bool const unanswered = m_presents_sent > m_presents_seen;
    close();
    if (unanswered) {
        if (auto started = open_or_present(); started.is_error())
            m_log(started.error().text);
    }
}

void WindowProcess::close()
{
    if (m_channel) {
        m_channel->close();
        m_channel.reset();
    }
    if (m_child) {
        // A window that ends by itself is gone already; one that still runs gets the channel's
        // close as its signal to end, and a kill should it ignore that.
        m_child->terminate();
        m_child.reset();
    }
}

std::filesystem::path window_program_beside_this_one() { return program_beside_this_one(window_program_name); }

}
