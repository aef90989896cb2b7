#include "mcp/mcp_withdrawal.h"

#include <algorithm>
#include <chrono>
#include <exception>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "mcp/mcp_state.h"

namespace welkinor {

namespace {

namespace asio = boost::asio;

bool same_call(std::string_view session, json::Json const& request_id, std::string_view other_session,
    json::Json const& other_id)
{
    return session == other_session && request_id == other_id;
}

void forget_old_withdrawals(McpWaitingCalls& waiting, std::chrono::steady_clock::time_point now)
{
    std::erase_if(waiting.early, [&](McpEarlyWithdrawal const& early) { return now - early.at > mcp_early_withdrawal_memory; });
}

// Keeps the call in the state's list for exactly as long as it runs, unless a cancellation for
// it came first: then it is not listed, and `withdrawn_early` says so.
class WaitingCallEntry {
public:
    WaitingCallEntry(McpState& state, McpWaitingCall call)
        : m_state(state)
        , m_signal(call.withdraw.get())
    {
        auto const now = std::chrono::steady_clock::now();
        m_withdrawn_early = m_state.waiting_calls.with([&](McpWaitingCalls& waiting) {
            forget_old_withdrawals(waiting, now);
            auto const early = std::find_if(waiting.early.begin(), waiting.early.end(), [&](McpEarlyWithdrawal const& e) {
                return same_call(e.session, e.request_id, call.session, call.request_id);
            });
            if (early != waiting.early.end()) {
                waiting.early.erase(early);
                return true;
            }
            waiting.calls.push_back(std::move(call));
            return false;
        });
    }
    WaitingCallEntry(WaitingCallEntry const&) = delete;
    WaitingCallEntry& operator=(WaitingCallEntry const&) = delete;
    ~WaitingCallEntry()
    {
        m_state.waiting_calls.with([&](McpWaitingCalls& waiting) {
            std::erase_if(waiting.calls, [&](McpWaitingCall const& call) { return call.withdraw.get() == m_signal; });
        });
    }

    bool withdrawn_early() const { return m_withdrawn_early; }

private:
    McpState& m_state;
    McpWithdrawSignal const* m_signal;
    bool m_withdrawn_early { false };
};

// A client that cannot be watched never goes away by itself.
asio::awaitable<void> never_gone()
{
    asio::steady_timer forever(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
    co_await forever.async_wait(asio::use_awaitable);
}

// Ends when a cancellation withdraws the call; one that comes after the answer is dropped.
asio::awaitable<void> withdrawn(std::shared_ptr<McpWithdrawSignal> signal, std::shared_ptr<McpCallWithdrawal> withdrawal)
{
    for (;;) {
        auto [error] = co_await signal->async_receive(asio::as_tuple(asio::use_awaitable));
        if (error)
            throw boost::system::system_error(error);
        if (withdrawal->withdraw())
            co_return;
    }
}

// Ends when the client's going withdraws the call; after the answer its going changes nothing.
asio::awaitable<void> gone_before_answer(McpClientGone gone, std::shared_ptr<McpCallWithdrawal> withdrawal)
{
    if (gone) {
        auto watching = gone();
        co_await std::move(watching);
        if (withdrawal->withdraw())
            co_return;
    }
    auto waiting = never_gone();
    co_await std::move(waiting);
}

}

asio::awaitable<std::optional<McpToolOutcome>> run_withdrawable(std::shared_ptr<McpState> state,
    std::string session, json::Json request_id, std::shared_ptr<McpCallWithdrawal> withdrawal,
    asio::awaitable<McpToolOutcome> body, McpClientGone gone)
{
    auto executor = co_await asio::this_coro::executor;
    auto signal = std::make_shared<McpWithdrawSignal>(executor, 1);
    WaitingCallEntry const entry(*state, McpWaitingCall { std::move(session), std::move(request_id), signal });
    if (entry.withdrawn_early() && withdrawal->withdraw())
        co_return std::nullopt;
    // The group is a named local: g++ 12 destroys temporaries of an awaited full-expression twice.
    auto group = asio::experimental::make_parallel_group(asio::co_spawn(executor, std::move(body), asio::deferred),
        asio::co_spawn(executor, withdrawn(signal, withdrawal), asio::deferred),
        asio::co_spawn(executor, gone_before_answer(std::move(gone), withdrawal), asio::deferred));
    auto outcome = co_await std::move(group).async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);

    auto const first = std::get<0>(outcome)[0];
    if (first == 0) {
        if (auto const& failure = std::get<1>(outcome))
            std::rethrow_exception(failure);
        co_return std::move(std::get<2>(outcome));
    }
    // A watcher that failed rather than saw the client go was cancelled with this whole task.
    auto const& failure = first == 1 ? std::get<3>(outcome) : std::get<4>(outcome);
    if (failure)
        std::rethrow_exception(failure);
    co_return std::nullopt;
}

void withdraw_mcp_call(McpState& state, std::string_view session, json::Json const& request_id)
{
    auto const now = std::chrono::steady_clock::now();
    auto const named = state.waiting_calls.with([&](McpWaitingCalls& waiting) {
        std::vector<std::shared_ptr<McpWithdrawSignal>> found;
        for (auto const& call : waiting.calls) {
            if (same_call(call.session, call.request_id, session, request_id))
                found.push_back(call.withdraw);
        }
        forget_old_withdrawals(waiting, now);
        if (found.empty())
            waiting.early.push_back(McpEarlyWithdrawal { std::string(session), request_id, now });
        return found;
    });
    // Sent outside the lock: the call takes itself out of the list as it ends.
    for (auto const& signal : named)
        (void)signal->try_send(boost::system::error_code {});
}

}
