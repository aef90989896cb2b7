// The bounds on the endpoint's connections, over raw sockets: how long a request head may take,
// how long a connection may rest between requests, and how many connections without the key may
// be open. None of them ends a request that is being handled.

#include <atomic>
#include <deque>
#include <memory>
#include <thread>
#include <vector>

#include <sys/socket.h>
#include <sys/time.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "mcp/mcp_commands.h"
#include "mcp/mcp_server_run.h"
#include "mcp/mcp_settings.h"
#include "mcp_fixture.h"
#include "support/wait_until.h"

namespace welkinor::testing {
namespace {

constexpr auto short_limit = std::chrono::milliseconds(300);
// Far longer than any limit above: only a connection that is never closed takes this long.
constexpr auto close_wait = std::chrono::seconds(10);
constexpr std::string_view ping = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
constexpr std::string_view pong = R"({"id":1,"jsonrpc":"2.0","result":{}})";

using McpConnectionLimitsTest = McpTest;

TEST_F(McpConnectionLimitsTest, SilentSlowAndRestingConnectionsAreClosedAtTheirLimits)
{
    mcp->head_limit.store(short_limit);
    mcp->idle_limit.store(short_limit * 2);
    start("read");
    auto const partial_head = std::string("POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\n");

    struct Case {
        std::string_view what;
        // Sent as whole requests first, each answered.
        int answered;
        // Sent after them, never finished.
        std::string unfinished;
    };
    std::vector<Case> const cases {
        { "a connection that sends nothing", 0, "" },
        { "a head that is never finished", 0, partial_head },
        { "a connection that rests after its answer", 1, "" },
        { "a later request whose head is never finished", 1, partial_head },
    };
    for (auto const& test : cases) {
        RawHttpConnection connection(port);
        for (int index = 0; index < test.answered; ++index) {
            auto const answer = connection.exchange(post_text(ping));
            ASSERT_TRUE(answer) << test.what;
            EXPECT_EQ(answer->body, pong) << test.what;
        }
        if (!test.unfinished.empty()) {
            ASSERT_TRUE(connection.send(test.unfinished)) << test.what;
        }
        EXPECT_TRUE(connection.closed_by_server_within(close_wait)) << test.what;
    }
}

TEST_F(McpConnectionLimitsTest, ARequestThatWaitsForThePersonOutlivesEveryLimit)
{
    mcp->head_limit.store(short_limit);
    mcp->idle_limit.store(short_limit);
    start("ask");
    must("INSERT INTO approvals(id, job_id, kind, to_addr, body) VALUES (1, 'inbox-triage', 'email', 'ann@example.com', 'Hi')");

    RawHttpConnection waiting(port);
    json::Json const call { { "jsonrpc", "2.0" }, { "id", 1 }, { "method", "tools/call" },
        { "params", { { "name", "skip" }, { "arguments", { { "id", 1 } } } } } };
    ASSERT_TRUE(waiting.send(post_text(json::dump(call))));
    ASSERT_TRUE(wait_until([&] { return mcp_asks(*mcp).value().size() == 1; }));

    // A connection opened after the ask is closed at the head limit: the waiting one has by then
    // waited longer than both limits.
    RawHttpConnection silent(port);
    ASSERT_TRUE(silent.closed_by_server_within(close_wait));

    auto const ask = mcp_asks(*mcp).value()[0]["id"].get<std::uint64_t>();
    ASSERT_TRUE(mcp_answer(*mcp, ask, true).value());
    auto const answer = waiting.receive();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200u);
    EXPECT_EQ(answer->body,
        R"({"id":1,"jsonrpc":"2.0","result":{"content":[{"text":"Item 1 is now rejected.","type":"text"}],"isError":false}})");
}

TEST_F(McpConnectionLimitsTest, ConnectionsWithoutTheKeyAreCappedOldestFirstAndKeyedOnesStay)
{
    start("read");
    RawHttpConnection keyed(port);
    ASSERT_TRUE(keyed.exchange(post_text(ping)));

    constexpr std::size_t beyond = 6;
    std::vector<std::unique_ptr<RawHttpConnection>> silent;
    for (std::size_t index = 0; index < mcp_unkeyed_connection_cap + beyond; ++index)
        silent.push_back(std::make_unique<RawHttpConnection>(port));

    for (std::size_t index = 0; index < beyond; ++index)
        EXPECT_TRUE(silent[index]->closed_by_server_within(close_wait)) << "connection " << index;
    auto const still_served = keyed.exchange(post_text(ping));
    ASSERT_TRUE(still_served);
    EXPECT_EQ(still_served->body, pong);
    for (auto const index : { beyond, silent.size() - 1 }) {
        auto const answer = silent[index]->exchange(post_text(ping));
        ASSERT_TRUE(answer) << "connection " << index;
        EXPECT_EQ(answer->body, pong) << "connection " << index;
    }
}

// The cap is reached while the assistant's first request on a fresh connection waits to be
// checked (the key is read from the settings, held here): that connection is answered and stays.
TEST_F(McpConnectionLimitsTest, AConnectionWhoseKeyedRequestIsNotCheckedYetIsNeverClosedForRoom)
{
    start("read");
    auto const with_key = post_text(ping);
    forget_mcp_key(*mcp);

    std::atomic<bool> holding { true };
    std::atomic<bool> held { false };
    std::thread settings_busy([&] {
        mcp->data->db.with([&](Database&) {
            held.store(true);
            while (holding.load())
                std::this_thread::yield();
        });
    });
    ASSERT_TRUE(wait_until([&] { return held.load(); }));

    RawHttpConnection keyed(port);
    timeval const limit { 10, 0 };
    ASSERT_EQ(::setsockopt(keyed.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit), 0);
    ASSERT_TRUE(keyed.send(with_key));
    constexpr std::size_t beyond = 4;
    std::vector<std::unique_ptr<RawHttpConnection>> silent;
    for (std::size_t index = 0; index < mcp_unkeyed_connection_cap + beyond; ++index)
        silent.push_back(std::make_unique<RawHttpConnection>(port));
    // Room was made: the oldest silent ones are gone.
    EXPECT_TRUE(silent[0]->closed_by_server_within(close_wait));

    holding.store(false);
    settings_busy.join();
    auto const answer = keyed.receive();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->body, pong);
    auto const again = keyed.exchange(with_key);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->body, pong);
}

// A fresh connection of the assistant's may be the oldest without the key when the cap is reached,
// simply because its head has not been read yet: the head waiting in its socket is read first.
TEST_F(McpConnectionLimitsTest, KeyedCallsOnFreshConnectionsAreAllAnsweredBesideAFloodWithoutTheKey)
{
    start("read");
    std::atomic<bool> flooding { true };
    std::vector<std::thread> flood;
    for (int thread = 0; thread < 8; ++thread) {
        flood.emplace_back([&] {
            std::deque<std::unique_ptr<RawHttpConnection>> open;
            while (flooding.load()) {
                open.push_back(std::make_unique<RawHttpConnection>(port));
                if (open.size() > mcp_unkeyed_connection_cap)
                    open.pop_front();
            }
        });
    }

    constexpr int calls = 200;
    int answered = 0;
    for (int call = 0; call < calls; ++call) {
        RawHttpConnection keyed(port);
        // An answer that never comes fails the call instead of holding the test.
        timeval const limit { 10, 0 };
        ASSERT_EQ(::setsockopt(keyed.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit), 0);
        auto const answer = keyed.exchange(post_text(ping));
        if (answer && answer->body == pong)
            ++answered;
    }
    flooding.store(false);
    for (auto& thread : flood)
        thread.join();
    EXPECT_EQ(answered, calls);
}

}
}
