#include "mcp/ask_person.h"

#include <algorithm>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "core/deadline.h"
#include "core/time.h"
#include "mcp/mcp_state.h"
#include "mcp/mcp_withdrawal.h"

namespace welkinor {

namespace {

std::string local_time_now()
{
    auto const now = std::chrono::system_clock::now();
    auto const zone = time::choose_time_zone_from_environment();
    if (zone.is_error() || !zone.value().zone)
        return time::format_rfc3339(now, std::chrono::minutes(0), time::Fraction::None, time::ZeroOffset::Numeric);
    return time::format_rfc3339_local(now, *zone.value().zone, time::Fraction::None);
}

// The answer, or none when the channel closed without one.
asio::awaitable<std::optional<bool>> receive_answer(std::shared_ptr<McpAnswerChannel> channel)
{
    auto [error, allow] = co_await channel->async_receive(asio::as_tuple(asio::use_awaitable));
    if (error)
        co_return std::nullopt;
    co_return allow;
}

// Takes the ask out of the table when the waiting call leaves, however it leaves (an answer, the
// time-out, or its connection closing under it), so no card stays for a call that is gone.
class AskEntry {
public:
    AskEntry(McpState& state, std::uint64_t id)
        : m_state(state)
        , m_id(id)
    {
    }
    AskEntry(AskEntry const&) = delete;
    AskEntry& operator=(AskEntry const&) = delete;
    ~AskEntry() { remove(); }

    void remove()
    {
        m_state.asks.with([&](McpAsks& asks) { asks.erase(m_id); });
    }

private:
    McpState& m_state;
    std::uint64_t m_id;
};

void call_notify(McpState& state)
{
    auto const notify = state.notify.get();
    if (!notify)
        return;
    try {
        notify();
    } catch (...) {
        // The ask waits whether or not the window could be brought forward.
    }
}

}

asio::awaitable<std::optional<std::string>> ask_person(std::shared_ptr<McpState> state, std::string client,
    std::string tool, std::string summary, std::shared_ptr<McpCallWithdrawal> withdrawal)
{
    // A refused ask uses up its id too.
    auto const id = state->next_ask_id.fetch_add(1) + 1;
    auto executor = co_await asio::this_coro::executor;
    auto channel = std::make_shared<McpAnswerChannel>(executor, 1);
    McpAsk ask { id, std::move(client), std::move(tool), std::move(summary), local_time_now(), channel,
        std::move(withdrawal) };

    bool const stored = state->asks.with([&](McpAsks& asks) {
        if (asks.size() >= mcp_ask_most_open)
            return false;
        asks.emplace(id, std::move(ask));
        return true;
    });
    if (!stored)
        co_return fmt::format("{} changes already wait for the person in Welkinor. Wait for those answers before "
                              "asking again.",
            mcp_ask_most_open);
    AskEntry entry(*state, id);

    call_notify(*state);

    auto waiting = with_deadline(state->ask_limit.load(), receive_answer(channel));
    auto answer = co_await std::move(waiting);
    entry.remove();
    if (!answer) {
        // An answer given as the time ran out was sent before the ask left the table: it counts.
        channel->try_receive([&](boost::system::error_code error, bool allow) {
            if (!error)
                answer = std::optional<bool>(allow);
        });
        if (!answer)
            co_return std::string(ask_no_answer_text);
    }
    if (*answer == std::optional<bool>(true))
        co_return std::nullopt;
    co_return std::string(ask_not_allowed_text);
}

json::OrderedJson mcp_open_asks(McpState& state)
{
    auto copies = state.asks.with([](McpAsks& asks) {
        std::vector<McpAsk> open;
        open.reserve(asks.size());
        for (auto const& [id, ask] : asks)
            open.push_back(McpAsk { ask.id, ask.client, ask.tool, ask.summary, ask.at, nullptr, nullptr });
        return open;
    });
    std::sort(copies.begin(), copies.end(), [](McpAsk const& a, McpAsk const& b) { return a.id < b.id; });
    json::OrderedJson list = json::OrderedJson::array();
    for (auto const& ask : copies) {
        json::OrderedJson entry = json::OrderedJson::object();
        entry["id"] = ask.id;
        entry["client"] = ask.client;
        entry["tool"] = ask.tool;
        entry["summary"] = ask.summary;
        entry["at"] = ask.at;
        list.push_back(std::move(entry));
    }
    return list;
}

bool mcp_answer_ask(McpState& state, std::uint64_t id, bool allow)
{
    return state.asks.with([&](McpAsks& asks) {
        auto const found = asks.find(id);
        if (found == asks.end())
            return false;
        auto const channel = found->second.answer;
        auto const withdrawal = found->second.withdrawal;
        asks.erase(found);
        // Its client withdrew the call a moment ago: the call is ending without a change.
        if (withdrawal && !withdrawal->answer())
            return false;
        // The waiting call removes its ask before it stops listening, so an ask still in the
        // table has a listener that takes this value, even one whose time has just run out.
        return channel->try_send(boost::system::error_code {}, allow);
    });
}

void refuse_open_asks(McpState& state)
{
    auto taken = state.asks.with([](McpAsks& asks) {
        McpAsks open;
        open.swap(asks);
        return open;
    });
    for (auto const& [id, ask] : taken) {
        if (ask.withdrawal)
            (void)ask.withdrawal->answer();
        (void)ask.answer->try_send(boost::system::error_code {}, false);
    }
}

}
