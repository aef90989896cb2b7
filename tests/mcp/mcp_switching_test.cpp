// Switching the connector on and off from several places at once: every switch-on, the start at
// launch and every switch-off take their turn, so mcp.json names the listener that remains and
// nothing else listens. Each case runs many rounds, since an overlap shows only in some of them.

#include <memory>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/json.h"
#include "mcp/mcp_commands.h"
#include "mcp/mcp_file.h"
#include "mcp/mcp_server.h"
#include "mcp/mcp_settings.h"
#include "mcp_fixture.h"
#include "support/files.h"
#include "support/run_task.h"
#include "support/wait_until.h"

namespace welkinor::testing {
namespace {

constexpr int rounds = 20;

using Switched = Result<json::OrderedJson>;

bool accepts_connection(std::uint16_t port)
{
    boost::asio::io_context context;
    boost::asio::ip::tcp::socket socket(context);
    boost::system::error_code error;
    socket.connect({ boost::asio::ip::address_v4::loopback(), port }, error);
    return !error;
}

class McpSwitchingTest : public McpTest {
protected:
    // As many switches as the product's pools let overlap.
    McpSwitchingTest()
        : McpTest(RuntimeOptions {})
    {
    }

    // Asks for every mode at the same moment and waits for every reply.
    std::vector<Switched> switch_at_once(std::vector<std::string> const& modes)
    {
        std::vector<std::shared_ptr<TaskOutcome<Switched>>> outcomes;
        for (auto const& mode : modes) {
            auto outcome = std::make_shared<TaskOutcome<Switched>>();
            spawn(runtime, "test switch", capture_outcome(mcp_configure(mcp, mode), outcome));
            outcomes.push_back(std::move(outcome));
        }
        std::vector<Switched> replies;
        for (auto const& outcome : outcomes) {
            EXPECT_TRUE(wait_until([&] { return outcome->done.load(); })) << "a switch did not end";
            if (outcome->value)
                replies.push_back(std::move(*outcome->value));
            else
                replies.push_back(Error { "the switch gave no reply" });
        }
        return replies;
    }

    // Every port a reply named, so that a listener left behind is found.
    void note_ports(std::vector<Switched> const& replies)
    {
        for (auto const& reply : replies) {
            ASSERT_FALSE(reply.is_error()) << reply.error().text;
            if (auto const served = reply.value()["port"].get<std::uint16_t>(); served != 0)
                seen_ports.insert(served);
        }
    }

    // The file names the port the status gives, that port serves an MCP request with the key, and
    // no other port a reply named still listens.
    void expect_serving_as_the_file_says()
    {
        auto const status = mcp_connector_info(*mcp);
        ASSERT_EQ(status["running"], true);
        port = status["port"].get<std::uint16_t>();
        EXPECT_NE(status["mode"], "off");
        EXPECT_EQ(read_file_bytes(temp / "data" / "mcp.json"), mcp_json_text(key(), port, McpRunning::Yes));
        ASSERT_TRUE(accepts_connection(port)) << "nothing listens on the port in mcp.json, " << port;
        auto const answer = rpc(R"({"jsonrpc":"2.0","id":7,"method":"ping"})");
        EXPECT_EQ(json::dump(answer), R"({"id":7,"jsonrpc":"2.0","result":{}})");
        for (auto const other : seen_ports) {
            if (other != port) {
                EXPECT_FALSE(accepts_connection(other)) << "a replaced listener still listens on " << other;
            }
        }
    }

    // Off: the file says so and nothing listens on any port a reply named.
    void expect_off_as_the_file_says()
    {
        auto const status = mcp_connector_info(*mcp);
        EXPECT_EQ(status["running"], false);
        EXPECT_EQ(status["port"], 0);
        EXPECT_EQ(status["mode"], "off");
        EXPECT_EQ(read_file_bytes(temp / "data" / "mcp.json"), mcp_json_text(key(), 0, McpRunning::No));
        for (auto const other : seen_ports)
            EXPECT_FALSE(accepts_connection(other)) << "a listener is left on " << other << " after off";
    }

    std::set<std::uint16_t> seen_ports;
};

TEST_F(McpSwitchingTest, SwitchOnsAtTheSameMomentLeaveTheFileNamingTheOneListener)
{
    for (std::size_t const at_once : { 2u, 10u }) {
        for (int round = 0; round < rounds; ++round) {
            SCOPED_TRACE(fmt::format("{} at once, round {}", at_once, round));
            note_ports(switch_at_once({ "off" }));
            expect_off_as_the_file_says();

            auto const replies = switch_at_once(std::vector<std::string>(at_once, "read"));
            note_ports(replies);
            expect_serving_as_the_file_says();
            // Each later switch-on found the endpoint running and kept its port.
            for (auto const& reply : replies)
                EXPECT_EQ(reply.value()["port"], port);
            if (::testing::Test::HasFailure())
                return;
        }
    }
}

TEST_F(McpSwitchingTest, ASwitchOnDuringTheStartAtLaunchLeavesTheFileNamingTheOneListener)
{
    for (int round = 0; round < rounds; ++round) {
        SCOPED_TRACE(fmt::format("round {}", round));
        note_ports(switch_at_once({ "off" }));
        expect_off_as_the_file_says();

        set_setting_text(mcp_mode_key, "read");
        start_mcp_at_launch(mcp);
        auto const replies = switch_at_once({ "read" });
        note_ports(replies);
        expect_serving_as_the_file_says();
        EXPECT_EQ(replies[0].value()["port"], port);
        if (::testing::Test::HasFailure())
            return;
    }
}

// Whatever order the switches take, the last one decides: its mode is stored, and the endpoint and
// the file follow it.
TEST_F(McpSwitchingTest, SwitchOnsAndOffsAtTheSameMomentEndAsTheModeStoredLast)
{
    std::vector<std::string> const pattern { "read", "off", "ask", "read", "off", "off", "read", "ask", "off", "read" };
    for (int round = 0; round < rounds; ++round) {
        SCOPED_TRACE(fmt::format("round {}", round));
        // A different switch goes last in each round.
        std::vector<std::string> modes;
        for (std::size_t index = 0; index < pattern.size(); ++index)
            modes.push_back(pattern[(index + static_cast<std::size_t>(round)) % pattern.size()]);
        note_ports(switch_at_once(modes));
        if (mcp_connector_info(*mcp)["running"] == true)
            expect_serving_as_the_file_says();
        else
            expect_off_as_the_file_says();
        if (::testing::Test::HasFailure())
            return;
    }
}

}
}
