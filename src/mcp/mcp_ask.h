#pragma once

// One change an assistant asked for that waits for the person's Allow in the window. The waiting
// tool call holds the receiving end of the ask's answer channel; the table holds the ask itself,
// whose channel carries the one answer: true is Allow, false is Don't allow.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>

#include <boost/asio/experimental/concurrent_channel.hpp>

namespace welkinor {

class McpCallWithdrawal;

// Room for the one answer, so answering never waits for the tool call to take it.
using McpAnswerChannel
    = boost::asio::experimental::concurrent_channel<void(boost::system::error_code, bool)>;

struct McpAsk {
    std::uint64_t id { 0 };
    // The asking client's name.
    std::string client;
    // "run_job", "approve", "skip" or "edit_draft".
    std::string tool;
    // What the person is asked to allow; may hold line breaks. Shown as text, never as markup.
    std::string summary;
    // Local RFC 3339 time with its numeric offset.
    std::string at;
    std::shared_ptr<McpAnswerChannel> answer;
    // Settled by the answer, so the call's client can no longer withdraw it; none when the ask
    // belongs to no withdrawable call.
    std::shared_ptr<McpCallWithdrawal> withdrawal;
};

using McpAsks = std::unordered_map<std::uint64_t, McpAsk>;

// At most this many asks are open at once.
inline constexpr std::size_t mcp_ask_most_open = 3;
// Unanswered this long counts as Don't allow.
inline constexpr std::chrono::milliseconds mcp_ask_limit = std::chrono::minutes(10);

}
