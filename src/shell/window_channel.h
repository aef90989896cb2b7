#pragma once

// One end of the private channel between the core and its window process: a Unix stream socket
// of a pair the core made before starting the window, so no other process ever holds an end.
// Reads and writes run on the GLib main loop without blocking it; a peer that sends a frame the
// reader refuses, or that stops reading while too much waits for it, is cut off. A message too
// large to send is not sent and the channel stays: the sender decides what to say instead.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <glib.h>

#include "shell/window_messages.h"

namespace welkinor {

enum class ChannelSend {
    Queued,
    // Larger than a message may be: not sent, and the channel stays open.
    TooLarge,
    // The channel is closed (or was cut off by this send: the peer does not read).
    Closed,
};

class WindowChannel : public std::enable_shared_from_this<WindowChannel> {
public:
    // Given each message body in order, on the main thread.
    using OnMessage = std::function<void(std::string_view body)>;
    // Given once, when the channel closes for any reason other than close(): the peer ended,
    // or broke the rules (the text says how).
    using OnClosed = std::function<void(std::string const& why)>;

    // Takes over `fd` and starts reading. Main thread. The callbacks may close the channel.
    static std::shared_ptr<WindowChannel> open(int fd, OnMessage on_message, OnClosed on_closed);
    ~WindowChannel();
    WindowChannel(WindowChannel const&) = delete;
    WindowChannel& operator=(WindowChannel const&) = delete;

    // Queues `body` as one message. Nothing when closed or too large. Main thread.
    ChannelSend send(std::string_view body);
    // Closes the socket without calling on_closed. Main thread.
    void close();
    bool is_open() const { return m_fd >= 0; }
    // Whether the other end has closed its side with nothing left unread: a look at the socket
    // now, without waiting for the main loop to read it.
    bool peer_closed() const;

    // How much may wait unsent for a peer that does not read before it is cut off.
    static constexpr std::size_t max_unsent = 4 * max_window_message;

private:
    WindowChannel(int fd, OnMessage on_message, OnClosed on_closed);

    static gboolean on_ready(int fd, GIOCondition condition, gpointer data);
    bool read_available();
    bool write_pending();
    void watch(GIOCondition condition);
    void fail(std::string const& why);

    int m_fd;
    OnMessage m_on_message;
    OnClosed m_on_closed;
    FrameReader m_reader;
    std::string m_unsent;
    guint m_watch { 0 };
    GIOCondition m_watched { GIOCondition(0) };
};

}
