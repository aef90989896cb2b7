// The JSON-RPC dispatch through plain HTTP: ids, errors, notifications, versions, sessions.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "mcp/mcp_commands.h"
#include "mcp/mcp_sessions.h"
#include "mcp_fixture.h"

namespace welkinor::testing {
namespace {

using McpDispatchTest = McpTest;

// Posts JSON-RPC messages to an endpoint running in read mode and checks the exact HTTP status and
// body of each reply. The table-driven test covers how ids of every JSON type are echoed back,
// which malformed messages get an error and which get no answer at all, and how unknown methods
// and tools are reported. The other tests cover how initialize picks its protocol version and
// which fixed fields it returns, how client names are kept, cut or defaulted, the purge once
// sessions pass their bound, and the tool list served in read mode. Every test calls start first,
// because post and rpc need the port that start records.
struct DispatchCase {
    std::string_view message;
    // The exact reply, or empty for none (the HTTP answer is then 202).
    std::string_view reply;
};

// Each message is posted on a fresh connection. Some traced cases: a ping without an id is still
// answered, with id null. An id with no method gets -32600. A non-string method or a bare number
// gets nothing. A notification method is not answered even when it has an id. An unknown method
// gets -32601 only when the message carries an id. A tools/call without params reports an empty
// tool name.
TEST_F(McpDispatchTest, MessagesGetTheirRepliesOrNone)
{
    start("read");
    std::vector<DispatchCase> const cases {
        { R"({"jsonrpc":"2.0","id":7,"method":"ping"})", R"({"id":7,"jsonrpc":"2.0","result":{}})" },
        { R"({"jsonrpc":"2.0","method":"ping"})", R"({"id":null,"jsonrpc":"2.0","result":{}})" },
        { R"({"jsonrpc":"2.0","id":"abc","method":"ping"})", R"({"id":"abc","jsonrpc":"2.0","result":{}})" },
        { R"({"jsonrpc":"2.0","id":1.5,"method":"ping"})", R"({"id":1.5,"jsonrpc":"2.0","result":{}})" },
        { R"({"jsonrpc":"2.0","id":{"x":1},"method":"ping"})", R"({"id":{"x":1},"jsonrpc":"2.0","result":{}})" },
        { R"({"jsonrpc":"2.0","id":1})", R"({"error":{"code":-32600,"message":"Invalid request"},"id":1,"jsonrpc":"2.0"})" },
        { R"({"method":5})", "" },
        { "3", "" },
        { R"({"jsonrpc":"2.0","id":4,"method":"notifications/initialized"})", "" },
        { R"({"jsonrpc":"2.0","id":"a","method":"resources/list"})",
            R"({"error":{"code":-32601,"message":"Method not found: resources/list"},"id":"a","jsonrpc":"2.0"})" },
        { R"({"jsonrpc":"2.0","method":"resources/list"})", "" },
        { R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"approve","arguments":{"id":1}}})",
            R"({"error":{"code":-32602,"message":"Unknown tool: approve"},"id":2,"jsonrpc":"2.0"})" },
        { R"({"jsonrpc":"2.0","id":3,"method":"tools/call"})",
            R"({"error":{"code":-32602,"message":"Unknown tool: "},"id":3,"jsonrpc":"2.0"})" },
    };
    // Each failure streams its message text, so a failing case identifies itself in the test
    // output.
    for (auto const& [message, reply] : cases) {
        auto const response = post(message);
        // An empty expected reply means no JSON-RPC answer at all: the status is 202 and the body
        // is empty, not an empty object.
        if (reply.empty()) {
            EXPECT_EQ(response.status, 202u) << message;
            EXPECT_EQ(response.body, "") << message;
        } else {
            EXPECT_EQ(response.status, 200u) << message;
            EXPECT_EQ(response.body, reply) << message;
        }
    }
}

TEST_F(McpDispatchTest, InitializeEchoesAKnownProtocolVersionAndOtherwiseGivesTheLatest)
{
    start("read");
    struct Case {
        std::string_view asked;
        std::string_view answered;
    };
    // Each case's text is formatted raw into the request, so the quotes are part of the JSON. A
    // quoted known version comes back unchanged. An unknown version string, a number or null all
    // fall back to the same latest version.
    for (auto const& [asked, answered] : { Case { R"("2025-06-18")", "2025-06-18" }, Case { R"("2025-03-26")", "2025-03-26" },
             Case { R"("2024-11-05")", "2024-11-05" }, Case { R"("2024-10-07")", "2025-06-18" },
             Case { "2025", "2025-06-18" }, Case { "null", "2025-06-18" } }) {
        auto const reply = rpc(fmt::format(
            R"({{"jsonrpc":"2.0","id":1,"method":"initialize","params":{{"protocolVersion":{}}}}})", asked));
        EXPECT_EQ(reply["result"]["protocolVersion"], answered) << asked;
    }
    // Initialize without params still answers. The capabilities, server info and instructions
    // length are fixed here, so any edit to the instructions text must update this count.
    auto const reply = rpc(R"({"jsonrpc":"2.0","id":1,"method":"initialize"})");
    auto const& result = reply["result"];
    EXPECT_EQ(json::dump(result["capabilities"]), R"({"tools":{"listChanged":false}})");
    EXPECT_EQ(json::dump(result["serverInfo"]), R"({"name":"welkinor","title":"Welkinor","version":"0.1.0"})");
    EXPECT_EQ(result["instructions"].get<std::string>().size(), 409u);
}

TEST_F(McpDispatchTest, ClientNamesAreKeptCutOrDefaulted)
{
    start("read");
    // The name is 100 characters, longer than the kept length; the listing below shows it cut to
    // 60.
    std::string const long_name(100, 'n');
    rpc(fmt::format(R"({{"jsonrpc":"2.0","id":1,"method":"initialize","params":{{"clientInfo":{{"name":"{}"}}}}}})", long_name));
    rpc(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{}})");
    rpc(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"clientInfo":{"name":""}}})");
    rpc(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"clientInfo":{"name":"Älva"}}})");
    // The expected list is in byte order, not call order: the empty name sorts first, and the
    // UTF-8 'Ä' sorts after ASCII. An empty name is kept as it is, while params without clientInfo
    // give the default name.
    EXPECT_EQ(json::dump(mcp_connector_info(*mcp)["clients"]),
        fmt::format(R"(["","An AI assistant","{}","Älva"])", std::string(60, 'n')));
}

TEST_F(McpDispatchTest, TheFiftyFirstSessionPurgesAllOthers)
{
    start("read");
    // Forty-nine stored sessions plus the one this initialize creates make fifty, and the count
    // shows all fifty are kept.
    for (int index = 0; index < 49; ++index)
        insert_mcp_session(*mcp, new_session_id(), fmt::format("client {}", index));
    rpc(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"clientInfo":{"name":"fiftieth"}}})");
    EXPECT_EQ(mcp->sessions.get().size(), 50u);
    // The fifty-first session drops every earlier one, not only the oldest, so just its own
    // remains.
    rpc(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"clientInfo":{"name":"newest"}}})");
    auto const sessions = mcp->sessions.get();
    ASSERT_EQ(sessions.size(), 1u);
    EXPECT_EQ(sessions.begin()->second, "newest");
}

TEST_F(McpDispatchTest, ToolListFollowsTheModeOfEachRequest)
{
    start("read");
    // Each call to the lambda sends a new tools/list request, so the result reflects the mode in
    // force at that moment.
    auto names = [&] {
        std::vector<std::string> listed;
        auto const reply = rpc(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})");
        for (auto const& tool : reply["result"]["tools"])
            listed.push_back(tool["name"].get<std::string>());
        return listed;
    };
    // Read mode lists exactly these four tools, in this order.
    EXPECT_EQ(names(), (std::vector<std::string> { "list_jobs", "get_job_history", "list_approvals", "get_digest" }));
    auto const list = rpc(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})")["result"]["tools"];
    EXPECT_EQ(json::dump(list[0]),
        R"({"annotations":{"readOnlyHint":true},"description":"List Welkinor's jobs: on or off, schedule, trust level, last and next run.","inputSchema":{"properties":{},"required":[],"type":"object"},"name":"list_jobs"})");
    // By the order above, index 1 is get_job_history: its job argument is required and limit is
    // bounded from 1 to 20.
    EXPECT_EQ(json::dump(list[1]["inputSchema"]),
        R"({"properties":{"job":{"description":"Job id from list_jobs","type":"string"},"limit":{"maximum":20,"minimum":1,"type":"integer"}},"required":["job"],"type":"object"})");

    // A tools/call whose params have no arguments still runs the tool without an error.
    auto const unnamed = rpc(R"({"jsonrpc":"2.0","id":9,"method":"tools/call","params":{"name":"list_jobs"}})");
    EXPECT_EQ(unnamed["result"]["isError"], false) << json::dump(unnamed);
}

}
}
