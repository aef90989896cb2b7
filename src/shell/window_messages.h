#pragma once

// What the core and its window process say to each other. Each message is one JSON object,
// framed as a 4-byte big-endian length followed by that many bytes. The window sends page calls;
// the core sends their replies, events for the page and the request to come forward. Both ends
// read what the other sends as outside input: strict JSON, known keys and types only, a size
// limit on every frame.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "app/invocation.h"
#include "core/result.h"

namespace welkinor {

// Larger than any reply the page asks for (a log page, a job overview), small enough that a
// broken peer cannot make the other end hold gigabytes.
inline constexpr std::size_t max_window_message = 16 * 1024 * 1024;

// Window to core: the page's call as the bridge received it, to be answered under `id`.
struct PageCallMessage {
    std::uint64_t id { 0 };
    std::string text;
};

// Window to core: the person closed the window, after `presents_seen` requests to come
// forward. The core ends the window process unless it has asked for more since (the window then
// opens anew when the request arrives).
struct WindowClosedMessage {
    std::uint64_t presents_seen { 0 };
};

// Window to core: the window came forward for the request numbered `presents_seen`. A window
// process that dies before it answers a request is replaced, so that Open is never lost.
struct WindowShownMessage {
    std::uint64_t presents_seen { 0 };
};

// Window to core: a page call of `bytes` bytes was too large for the channel. The page's call was
// answered with an error in the window; the core logs it.
struct CallRefusedMessage {
    std::uint64_t bytes { 0 };
};

using MessageToCore = std::variant<PageCallMessage, WindowClosedMessage, WindowShownMessage, CallRefusedMessage>;

// Core to window: the answer to call `id`. On success `text` is the reply as JSON text, on
// failure the error text the page's promise rejects with.
struct PageReplyMessage {
    std::uint64_t id { 0 };
    ReplyKind kind { ReplyKind::Success };
    std::string text;
};

// Core to window: an event for the page, its payload as JSON text.
struct PageEventMessage {
    std::string name;
    std::string payload;
};

// Core to window: restore, show and focus the window, with the token of the launch that asked
// for it (empty when there was none, as for the tray's Open).
struct PresentMessage {
    std::string startup_token;
};

using MessageToWindow = std::variant<PageReplyMessage, PageEventMessage, PresentMessage>;

std::string write_message(MessageToCore const& message);
std::string write_message(MessageToWindow const& message);

// A message body (without its length prefix) as the other end sent it.
Result<MessageToCore> read_message_to_core(std::string_view body);
Result<MessageToWindow> read_message_to_window(std::string_view body);

// What the page's call gets when its message, of `bytes` bytes, is too large to go to the core.
std::string call_too_large_text(std::size_t bytes);
// What the page's call gets when the core's answer, of `bytes` bytes, is too large to reach it.
std::string answer_too_large_text(std::size_t bytes);

// The reply the page sees for a command's reply: JSON text on success, the error text on failure
// (a failure's value is its text; any other value is written as JSON).
PageReplyMessage page_reply(std::uint64_t id, Reply const& reply);

// Cuts a byte stream into message bodies.
class FrameReader {
public:
    explicit FrameReader(std::size_t limit = max_window_message)
        : m_limit(limit)
    {
    }

    // Appends `bytes` and returns the bodies now complete, in order. A frame that announces more
    // than the limit is an error, and so is every later call: the stream has lost its footing.
    Result<std::vector<std::string>> feed(std::string_view bytes);

private:
    std::size_t m_limit;
    std::string m_pending;
    bool m_broken { false };
};

// `body` with its length prefix.
std::string frame(std::string_view body);

}
