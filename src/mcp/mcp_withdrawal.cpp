#include "mcp/mcp_withdrawal.h"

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

// Keeps the call in the state's list for exactly as long as it runs.
class WaitingCallEntry {
public:
    WaitingCallEntry(McpState& state, McpWaitingCall call)
        : m_state(state)
        , m_signal(call.withdraw.get())
    {
        m_state.waiting_calls.with([&](McpWaitingCalls& calls) { calls.push_back(std::move(call)); });
    }
    WaitingCallEntry(WaitingCallEntry const&) = delete;
    WaitingCallEntry& operator=(WaitingCallEntry const&) = delete;
    ~WaitingCallEntry()
    {
        m_state.waiting_calls.with([&](McpWaitingCalls& calls) {
            std::erase_if(calls, [&](McpWaitingCall const& call) { return call.withdraw.get() == m_signal; });
        });
    }

private:
    McpState& m_state;
    McpWithdrawSignal const* m_signal;
};

asio::awaitable<void> withdrawn(std::shared_ptr<McpWithdrawSignal> signal)
{
    auto [error] = co_await signal->async_receive(asio::as_tuple(asio::use_awaitable));
    if (error)
        throw boost::system::system_error(error);
}

// A client that cannot be watched never goes away by itself.
asio::awaitable<void> never_gone()
{
    asio::steady_timer forever(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
    co_await forever.async_wait(asio::use_awaitable);
}

}

asio::awaitable<std::optional<McpToolOutcome>> run_withdrawable(std::shared_ptr<McpState> state,
    std::string session, json::Json request_id, asio::awaitable<McpToolOutcome> body, McpClientGone gone)
{
    auto executor = co_await asio::this_coro::executor;
    auto signal = std::make_shared<McpWithdrawSignal>(executor, 1);
    WaitingCallEntry const entry(*state, McpWaitingCall { std::move(session), std::move(request_id), signal });
    // The group is a named local: g++ 12 destroys temporaries of an awaited full-expression twice.
    auto group = asio::experimental::make_parallel_group(asio::co_spawn(executor, std::move(body), asio::deferred),
        asio::co_spawn(executor, withdrawn(signal), asio::deferred),
        asio::co_spawn(executor, gone ? gone() : never_gone(), asio::deferred));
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
    auto const named = state.waiting_calls.with([&](McpWaitingCalls& calls) {
        std::vector<std::shared_ptr<McpWithdrawSignal>> found;
        for (auto const& call : calls) {
            if (call.session == session && call.request_id == request_id)
                found.push_back(call.withdraw);
        }
        return found;
    });
    // Sent outside the lock: the call takes itself out of the list as it ends.
    for (auto const& signal : named)
        (void)signal->try_send(boost::system::error_code {});
}

}
