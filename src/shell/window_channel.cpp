/*
 * A message channel over a socket descriptor, run on the GLib main loop without blocking. open()
 * gives a shared_ptr owner and starts watching for input; on_ready hands readable input to
 * read_available(), which passes every complete body from m_reader to m_on_message, and
 * writability to write_pending(). send() frames a body into m_unsent, writes at once only when
 * nothing was waiting, and otherwise leaves the rest to a G_IO_OUT watch. Every error ends in
 * fail(), which closes the channel and calls m_on_closed once.
 */
#include "shell/window_channel.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <fmt/format.h>
#include <glib-unix.h>
#include <sys/socket.h>
#include <unistd.h>

namespace welkinor {

namespace {

// Each recv takes at most 64 KiB into a stack buffer; read_available loops until the socket is
// drained.
constexpr std::size_t read_chunk = 64 * 1024;

}

std::shared_ptr<WindowChannel> WindowChannel::open(int fd, OnMessage on_message, OnClosed on_closed)
{
    // on_ready and fail call shared_from_this, which needs an owning shared_ptr, so the watch
    // starts only after one exists.
    auto channel = std::shared_ptr<WindowChannel>(new WindowChannel(fd, std::move(on_message), std::move(on_closed)));
    channel->watch(G_IO_IN);
    return channel;
}

WindowChannel::WindowChannel(int fd, OnMessage on_message, OnClosed on_closed)
    : m_fd(fd)
    , m_on_message(std::move(on_message))
    , m_on_closed(std::move(on_closed))
{
    // Non-blocking, so the read and write loops stop on EAGAIN instead of stalling the main loop;
    // close-on-exec, so started programs never hold the channel open.
    fcntl(m_fd, F_SETFL, fcntl(m_fd, F_GETFL) | O_NONBLOCK);
    fcntl(m_fd, F_SETFD, FD_CLOEXEC);
}

WindowChannel::~WindowChannel()
{
    close();
}

void WindowChannel::watch(GIOCondition condition)
{
    // At most one source ever watches the descriptor: the old one goes before a new one is added.
    // A blocked write watches IN|OUT; an emptied buffer returns to IN alone.
    if (m_watch && m_watched == condition)
        return;
    if (m_watch)
        g_source_remove(m_watch);
    m_watched = condition;
    m_watch = g_unix_fd_add(m_fd, condition, on_ready, this);
}

gboolean WindowChannel::on_ready(int, GIOCondition condition, gpointer data)
{
    // The callbacks below may drop the last outside reference: keep the channel alive until done.
    auto self = static_cast<WindowChannel*>(data)->shared_from_this();
    // The callbacks below may replace or remove this source through watch() or close(); the saved
    // id tells whether it still stands.
    guint const source = self->m_watch;
    if ((condition & G_IO_OUT) && !self->write_pending())
        return self->m_watch == source ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
    // Hang-up and error go to the read as well, so recv reports them and fail() names the reason.
    if (condition & (G_IO_IN | G_IO_HUP | G_IO_ERR))
        self->read_available();
    if (!self->is_open() || self->m_watch != source) {
        // The source was replaced or removed; it must not be removed twice.
        return G_SOURCE_REMOVE;
    }
    return G_SOURCE_CONTINUE;
}

bool WindowChannel::read_available()
{
    char buffer[read_chunk];
    while (is_open()) {
        ssize_t const got = ::recv(m_fd, buffer, sizeof buffer, 0);
        if (got == 0) {
            fail("the other end closed the channel");
            return false;
        }
        if (got < 0) {
            if (errno == EINTR)
                continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK)
                return true;
            fail(fmt::format("the channel could not be read: {}", std::strerror(errno)));
            return false;
        }
        // m_reader keeps a partial frame between reads; one chunk may complete several bodies, or
        // none.
        auto bodies = m_reader.feed(std::string_view(buffer, static_cast<std::size_t>(got)));
        if (bodies.is_error()) {
            fail(bodies.error().text);
            return false;
        }
        for (auto const& body : bodies.value()) {
            // A message callback may close the channel; the bodies after it are then dropped.
            if (!is_open())
                return false;
            m_on_message(body);
        }
    }
    return false;
}

bool WindowChannel::write_pending()
{
    while (is_open() && !m_unsent.empty()) {
        // MSG_NOSIGNAL: a peer that is gone is an error here, not a SIGPIPE that ends the process.
        ssize_t const sent = ::send(m_fd, m_unsent.data(), m_unsent.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent < 0) {
            if (errno == EINTR)
                continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                watch(GIOCondition(G_IO_IN | G_IO_OUT));
                return true;
            }
            fail(fmt::format("the channel could not be written: {}", std::strerror(errno)));
            return false;
        }
        // send may take only part of the buffer: drop the part sent and try the rest.
        m_unsent.erase(0, static_cast<std::size_t>(sent));
    }
    // Nothing left to send: watch input only, since a writable socket would wake the loop without
    // end.
    if (is_open())
        watch(G_IO_IN);
    return is_open();
}

bool WindowChannel::peer_closed() const
{
    if (m_fd < 0)
        return true;
    char byte;
    // A peek consumes nothing: 0 means the peer shut down; waiting data, or EAGAIN's -1, means
    // still open.
    return ::recv(m_fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
}

ChannelSend WindowChannel::send(std::string_view body)
{
    if (!is_open())
        return ChannelSend::Closed;
    // The other end would refuse the frame and cut the channel: one oversized message must not
    // end everything else that travels here.
    if (body.size() > max_window_message)
        return ChannelSend::TooLarge;
    if (m_unsent.size() + body.size() > max_unsent) {
        fail("the other end does not read the channel");
        return ChannelSend::Closed;
    }
    // Queued bytes already wait on G_IO_OUT, so writing now could only come after them; an idle
    // channel writes at once.
    bool const was_idle = m_unsent.empty();
    m_unsent += frame(body);
    if (was_idle)
        write_pending();
    // The write may have failed and closed the channel.
    return is_open() ? ChannelSend::Queued : ChannelSend::Closed;
}

void WindowChannel::close()
{
    if (m_watch) {
        g_source_remove(m_watch);
        m_watch = 0;
    }
    if (m_fd >= 0) {
        ::close(m_fd);
        m_fd = -1;
    }
    m_unsent.clear();
}

void WindowChannel::fail(std::string const& why)
{
    if (!is_open())
        return;
    // The owner may drop the channel from its callback, even when this runs from send().
    auto const keep = shared_from_this();
    // Taken before close() so that it runs at most once, and only once the channel is already
    // closed.
    auto const on_closed = std::move(m_on_closed);
    close();
    if (on_closed)
        on_closed(why);
}

}
