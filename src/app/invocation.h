#pragma once

// One call from the page: a command name, its payload and a reply channel that takes exactly one
// reply. The shell (the WebKit bridge in the product, loopback HTTP in the test host) makes the
// channel; whoever replies may be on any thread, and the channel carries the reply back to where
// the page lives.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "core/json.h"

namespace welkinor {

enum class ReplyKind {
    Success,
    Failure,
};

// Every failure this program produces is a JSON string holding the error text. Replies keep the
// key order their command gives, so the value is an ordered tree.
struct Reply {
    ReplyKind kind { ReplyKind::Success };
    json::OrderedJson value;
};

class ReplyChannel {
public:
    using Sink = std::function<void(Reply)>;

    ReplyChannel() = default;
    explicit ReplyChannel(Sink sink)
        : m_state(std::make_shared<State>(std::move(sink)))
    {
    }

    // The first reply goes through; any later one is dropped. Thread-safe.
    void send(Reply reply) const
    {
        if (!m_state || m_state->sent.exchange(true))
            return;
        m_state->sink(std::move(reply));
    }
    void succeed(json::OrderedJson value) const { send({ ReplyKind::Success, std::move(value) }); }
    void fail(std::string const& text) const { send({ ReplyKind::Failure, json::OrderedJson(text) }); }

    bool was_sent() const { return m_state && m_state->sent.load(); }

private:
    struct State {
        explicit State(Sink s)
            : sink(std::move(s))
        {
        }
        Sink sink;
        std::atomic<bool> sent { false };
    };
    std::shared_ptr<State> m_state;
};

// The page always sends a JSON object; a raw byte payload is possible on the bridge and is
// refused by every command that reads an argument.
using RawBytes = std::vector<std::uint8_t>;
using Payload = std::variant<json::Json, RawBytes>;

struct Invocation {
    std::string command;
    Payload payload;
    ReplyChannel reply;
};

}
