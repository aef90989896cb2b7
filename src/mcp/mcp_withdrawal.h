#pragma once

// A change tool call can wait ten minutes for the person, and its client may give up first: it
// sends notifications/cancelled naming the request, or it closes the request's connection.
// Either withdraws the call while its ask waits: the ask goes from the window, nothing changes,
// and the request gets no result (a cancelled request gets no response).
//
// Withdrawal ends when the person answers: after Allow the change runs to its end whatever the
// client does, so a send is never cut off half way by a client that gave up too late. The answer
// and a withdrawal race for the call; exactly one of them wins it.
//
// A cancellation can overtake its own request (they come on different connections): one that
// names no call under way is kept for its session for a minute, and a call that arrives with
// that id in that time ends at once, changing nothing and answering nothing.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include "core/json.h"
#include "mcp/mcp_tool.h"

namespace welkinor {

struct McpState;

// How long a cancellation that named no call under way is kept for a call that comes late.
inline constexpr std::chrono::seconds mcp_early_withdrawal_memory { 60 };

// Which of the person's answer and the client's withdrawal came first for one call.
class McpCallWithdrawal {
public:
    // The person answered: false when the call was withdrawn first (the answer then counts for
    // nothing).
    bool answer() { return settle(Stage::Answered); }
    // The client withdrew the call: false when the person answered first (the withdrawal then
    // counts for nothing).
    bool withdraw() { return settle(Stage::Withdrawn); }

private:
    enum class Stage {
        Open,
        Answered,
        Withdrawn,
    };
    bool settle(Stage to)
    {
        auto open = Stage::Open;
        return m_stage.compare_exchange_strong(open, to) || open == to;
    }
    std::atomic<Stage> m_stage { Stage::Open };
};

// Carries the one withdrawal; room for it, so the sender never waits.
using McpWithdrawSignal = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;

struct McpWaitingCall {
    // The mcp-session-id of the request, empty when it had none.
    std::string session;
    // The JSON-RPC id of the tools/call.
    json::Json request_id;
    std::shared_ptr<McpWithdrawSignal> withdraw;
};

// A cancellation that named no call under way.
struct McpEarlyWithdrawal {
    std::string session;
    json::Json request_id;
    std::chrono::steady_clock::time_point at;
};

// Under one lock, so that a cancellation and the call it names can never miss each other.
struct McpWaitingCalls {
    std::vector<McpWaitingCall> calls;
    std::vector<McpEarlyWithdrawal> early;
};

// Given by the HTTP front: ends when the client has closed the request's connection.
using McpClientGone = std::function<boost::asio::awaitable<void>()>;

// Runs the call's body to its end unless it is withdrawn before the person answers; none when
// withdrawn (the body is cancelled then, which takes its ask out of the window), or when a
// cancellation for it came first. `withdrawal` is the one the body's ask answers.
boost::asio::awaitable<std::optional<McpToolOutcome>> run_withdrawable(std::shared_ptr<McpState> state,
    std::string session, json::Json request_id, std::shared_ptr<McpCallWithdrawal> withdrawal,
    boost::asio::awaitable<McpToolOutcome> body, McpClientGone gone);

// notifications/cancelled: withdraws the waiting calls of this session with this request id, or
// keeps the cancellation for a call that comes later.
void withdraw_mcp_call(McpState& state, std::string_view session, json::Json const& request_id);

}
