#pragma once

// The window's side of page calls: each call the page makes is numbered, sent to the core over the
// channel and answered when the core's reply with its number arrives. A call too large for the
// channel is never sent: the page's promise rejects at once with a text that says so, the core is
// told so that it logs it, and the window and its channel carry on. Main thread only.

#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "app/invocation.h"
#include "shell/window_channel.h"
#include "shell/window_messages.h"

namespace welkinor {

// What the page gets back for one call: on success the reply as JSON text, on failure the text
// its promise rejects with. May be given from any thread, once.
using PageAnswer = std::function<void(ReplyKind kind, std::string text)>;

class PageCalls {
public:
    // Sends the page's call (its JSON text) to the core, to be answered through `answer`.
    void send(WindowChannel& channel, std::string text, PageAnswer answer);
    // Gives the core's reply to the call it answers; a reply to no waiting call is dropped.
    void answer(PageReplyMessage reply);

private:
    std::uint64_t m_last { 0 };
    std::map<std::uint64_t, PageAnswer> m_answers;
};

}
