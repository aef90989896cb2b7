// The endpoint's life cycle and its HTTP rules, over real sockets.

#include <atomic>
#include <filesystem>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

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

// Drives the endpoint's life cycle through mcp_configure and the fixture's start and raw
// connections, then checks the files, settings and status it leaves behind. Start stores the
// served port back into the settings and writes a connection file holding the key, the port and a
// running flag. Off rewrites that file with port 0 and running false, closes open connections and
// stops accepting new ones. Other tests cover switching modes without dropping connections, a
// restart on the same port, the fallback from a busy port, key renewal (including a store that
// fails and one that races a first read), and how stored mode and port text are parsed.
unsigned mode_of(std::filesystem::path const& path)
{
    struct stat status {};
    EXPECT_EQ(::stat(path.c_str(), &status), 0) << path;
    // Masking with 0777 keeps only the owner, group and other permission bits, so the result can
    // be compared with values such as 0700.
    return status.st_mode & 0777;
}

std::string mcp_file(McpTest const& test, std::filesystem::path const& folder)
{
    (void)test;
    return read_file_bytes(folder / "mcp.json");
}

using McpLifeCycleTest = McpTest;

TEST_F(McpLifeCycleTest, StartWritesThePortAndAPrivateConnectionFileAndOffWritesRunningFalse)
{
    auto const served = start("read");
    ASSERT_NE(served, 0);
    // SetUp stored port 0, so the system picked the port, and start wrote that served port back in
    // place of the 0.
    EXPECT_EQ(setting(mcp_port_key), std::to_string(served));
    auto const folder = temp / "data";
    EXPECT_EQ(mcp_file(*this, folder), fmt::format(R"({{"key":"{}","port":{},"running":true}})", key(), served));
    // The folder is 0700 and the file 0600: only the owner can read the key inside.
    EXPECT_EQ(mode_of(folder), 0700u);
    EXPECT_EQ(mode_of(folder / "mcp.json"), 0600u);
    // The key is 32 characters drawn only from letters, digits, '-' and '_'.
    EXPECT_EQ(key().size(), 32u);
    EXPECT_EQ(key().find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"), std::string::npos);

    // The status also carries ready-to-paste setup text: a command line and a JSON config, both
    // built from the same URL and Bearer key.
    auto status = mcp_connector_info(*mcp);
    EXPECT_EQ(status["running"], true);
    EXPECT_EQ(status["url"], fmt::format("http://127.0.0.1:{}/mcp", served));
    EXPECT_EQ(status["claudeCode"],
        fmt::format("claude mcp add --transport http welkinor http://127.0.0.1:{}/mcp --header \"Authorization: Bearer {}\"",
            served, key()));
    EXPECT_EQ(status["httpConfig"],
        fmt::format("{{\n  \"mcpServers\": {{\n    \"welkinor\": {{\n      \"headers\": {{\n        \"Authorization\": "
                    "\"Bearer {}\"\n      }},\n      \"url\": \"http://127.0.0.1:{}/mcp\"\n    }}\n  }}\n}}",
            key(), served));

    // Off returns the full status object. The URL, command and config are emptied while the key
    // stays, and the off mode is stored as a setting.
    auto const off = run_task(runtime, mcp_configure(mcp, "off"));
    ASSERT_TRUE(off && !off->is_error());
    EXPECT_EQ(mcp_file(*this, folder), fmt::format(R"({{"key":"{}","port":0,"running":false}})", key()));
    EXPECT_EQ(json::dump(off->value()),
        fmt::format(R"({{"mode":"off","running":false,"port":0,"url":"","key":"{}","clients":[],"claudeCode":"",)"
                    R"("httpConfig":"","error":null}})",
            key()));
    EXPECT_EQ(setting(mcp_mode_key), "off");
}

TEST_F(McpLifeCycleTest, ReadToAskKeepsThePortTheSessionsAndTheOpenConnection)
{
    auto const served = start("read");
    RawHttpConnection connection(served);
    auto const opened = connection.exchange(post_text(
        R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"clientInfo":{"name":"Probe"}}})"));
    ASSERT_TRUE(opened);
    ASSERT_TRUE(opened->header("mcp-session-id"));

    // Switching to ask while serving returns the same port. The session created above and the open
    // socket both survive, which the ping on that socket confirms.
    EXPECT_EQ(start("ask"), served);
    auto const status = mcp_connector_info(*mcp);
    EXPECT_EQ(status["mode"], "ask");
    EXPECT_EQ(json::dump(status["clients"]), R"(["Probe"])");
    auto const listed = connection.exchange(post_text(R"({"jsonrpc":"2.0","id":2,"method":"ping"})"));
    ASSERT_TRUE(listed);
    EXPECT_EQ(listed->body, R"({"id":2,"jsonrpc":"2.0","result":{}})");
}

TEST_F(McpLifeCycleTest, OffClosesOpenConnectionsAndForgetsSessions)
{
    auto const served = start("read");
    RawHttpConnection connection(served);
    ASSERT_TRUE(connection.exchange(post_text(R"({"jsonrpc":"2.0","id":1,"method":"initialize"})")));
    ASSERT_TRUE(run_task(runtime, mcp_configure(mcp, "off")));
    // closed_by_server blocks on a one-byte read, so it returns only once the server closes or the
    // socket fails.
    EXPECT_TRUE(connection.closed_by_server());
    EXPECT_EQ(json::dump(mcp_connector_info(*mcp)["clients"]), "[]");
    boost::asio::io_context context;
    boost::asio::ip::tcp::socket refused(context);
    boost::system::error_code error;
    // The connect must fail, which shows the listening socket was closed as well.
    refused.connect({ boost::asio::ip::address_v4::loopback(), served }, error);
    EXPECT_TRUE(error) << "a new connection was accepted after off";
}

TEST_F(McpLifeCycleTest, ARestartAfterClosedConnectionsKeepsItsPort)
{
    // The endpoint closes its connections at off, which leaves them waiting out TIME_WAIT on its
    // side; the next start must still bind the same port.
    auto const served = start("read");
    {
        RawHttpConnection connection(served);
        ASSERT_TRUE(connection.exchange(post_text(R"({"jsonrpc":"2.0","id":1,"method":"ping"})")));
        ASSERT_TRUE(run_task(runtime, mcp_configure(mcp, "off")));
        EXPECT_TRUE(connection.closed_by_server());
    }
    EXPECT_EQ(start("read"), served);
}

TEST_F(McpLifeCycleTest, ABusyPortFallsBackToAFreeOneAndIsWrittenBack)
{
    boost::asio::io_context context;
    // Port 0 lets the system choose a free port. The acceptor holds it for the whole test, so the
    // stored port is taken when start runs.
    boost::asio::ip::tcp::acceptor busy(context, { boost::asio::ip::address_v4::loopback(), 0 });
    auto const taken = busy.local_endpoint().port();
    set_setting_text(mcp_port_key, std::to_string(taken));

    auto const served = start("read");
    ASSERT_NE(served, 0);
    EXPECT_NE(served, taken);
    EXPECT_EQ(setting(mcp_port_key), std::to_string(served));
    // The connection file must record the fallback port, not the busy one that was stored.
    EXPECT_NE(mcp_file(*this, temp / "data").find(fmt::format(R"("port":{},)", served)), std::string::npos);
    EXPECT_EQ(mcp_connector_info(*mcp)["port"], served);
}

TEST_F(McpLifeCycleTest, ANewKeyRefusesTheOldOneAlsoOnAnOpenConnection)
{
    auto const served = start("read");
    RawHttpConnection connection(served);
    auto const with_old_key = post_text(R"({"jsonrpc":"2.0","id":1,"method":"ping"})");
    auto const before = connection.exchange(with_old_key);
    ASSERT_TRUE(before);
    EXPECT_EQ(before->status, 200u);
    auto const old_key = key();

    auto const renewed = mcp_new_key(*mcp);
    ASSERT_FALSE(renewed.is_error());
    EXPECT_NE(renewed.value()["key"], old_key);
    EXPECT_EQ(renewed.value()["port"], served);
    // key() reads the current key, so this compares the file against the renewed key.
    EXPECT_EQ(mcp_file(*this, temp / "data"),
        fmt::format(R"({{"key":"{}","port":{},"running":true}})", key(), served));

    // The request text was built with the old key, so the same open connection now gets 401. The
    // key is checked on every request, not once per connection.
    auto const after = connection.exchange(with_old_key);
    ASSERT_TRUE(after);
    EXPECT_EQ(after->status, 401u);
    EXPECT_EQ(after->body, R"({"error":"wrong or missing key"})");
    // post_text reads the key again, so this request carries the new one.
    auto const with_new_key = connection.exchange(post_text(R"({"jsonrpc":"2.0","id":1,"method":"ping"})"));
    ASSERT_TRUE(with_new_key);
    EXPECT_EQ(with_new_key->status, 200u);
}

TEST_F(McpLifeCycleTest, ANewKeyThatCannotBeStoredIsAFailureAndTheOldKeyStays)
{
    auto const old_key = key();
    // The trigger aborts updates of the mcp.key row, so storing the new key fails inside the
    // database, and the RAISE text must reach the caller's error.
    must("CREATE TRIGGER no_new_key BEFORE UPDATE ON settings WHEN NEW.key = 'mcp.key' "
         "BEGIN SELECT RAISE(ABORT, 'settings are read-only'); END");
    auto const renewed = mcp_new_key(*mcp);
    ASSERT_TRUE(renewed.is_error());
    EXPECT_NE(renewed.error().text.find("settings are read-only"), std::string::npos) << renewed.error().text;
    EXPECT_EQ(key(), old_key);
}

// "New key" pressed while the first read of the key holds the old one in hand: the read must not
// keep the old key after the new one was stored, or the new key would be refused until a restart.
TEST_F(McpLifeCycleTest, AFirstReadOfTheKeyThatRacesANewKeyNeverPutsTheOldKeyBack)
{
    set_setting_text(mcp_key_key, "the-old-key");
    std::atomic<bool> renewed { false };
    std::thread renewing;
    // The hook runs inside mcp_key after it has read the stored key. It starts a renewal on
    // another thread and waits up to 500 ms. If the renewal correctly waits for the read to
    // finish, this wait simply times out.
    mcp->after_key_read = [&] {
        renewing = std::thread([&] {
            EXPECT_FALSE(mcp_new_key(*mcp).is_error());
            renewed.store(true);
        });
        // Unless the new key waits for this read to end, it is stored and kept by now.
        (void)wait_until([&] { return renewed.load(); }, std::chrono::milliseconds(500));
    };
    auto const read = mcp_key(*mcp);
    renewing.join();
    mcp->after_key_read = nullptr;

    // The racing read still returns the value it read, but the stored key and the known key below
    // must both be the new one.
    EXPECT_EQ(read, "the-old-key");
    auto const stored = setting(mcp_key_key);
    ASSERT_TRUE(stored);
    EXPECT_NE(*stored, "the-old-key");
    ASSERT_TRUE(mcp_known_key(*mcp));
    EXPECT_EQ(*mcp_known_key(*mcp), *stored);
}

TEST_F(McpLifeCycleTest, ModeAndPortSettingsReadByTheirRules)
{
    struct Case {
        std::string_view stored;
        std::string_view mode;
    };
    // Mode text is matched exactly and with case: anything other than read or ask reads as off.
    for (auto const& [stored, mode] : { Case { "read", "read" }, Case { "ask", "ask" }, Case { "READ", "off" },
             Case { "on", "off" }, Case { "", "off" }, Case { "Read", "off" } }) {
        set_setting_text(mcp_mode_key, stored);
        EXPECT_EQ(mcp_mode(*mcp->data), mode) << stored;
    }
    struct PortCase {
        std::string_view stored;
        std::uint16_t port;
    };
    // A single leading '+' is accepted. A leading space, a '-', a value above 65535, trailing
    // letters, empty text or '++' fall back to 47616. Both 0 and 65535 are taken as given.
    for (auto const& [stored, expected] : { PortCase { "+8080", 8080 }, PortCase { " 8080", 47616 },
             PortCase { "-1", 47616 }, PortCase { "65536", 47616 }, PortCase { "80a", 47616 }, PortCase { "", 47616 },
             PortCase { "0", 0 }, PortCase { "65535", 65535 }, PortCase { "++1", 47616 } }) {
        set_setting_text(mcp_port_key, stored);
        EXPECT_EQ(mcp_configured_port(*mcp->data), expected) << stored;
    }
    // Unlike reading the stored mode, configure refuses unknown text instead of treating it as
    // off.
    auto const refused = run_task(runtime, mcp_configure(mcp, "Read"));
    ASSERT_TRUE(refused && refused->is_error());
    EXPECT_EQ(refused->error().text, "unknown mode 'Read'");
}

TEST_F(McpLifeCycleTest, AnUnknownModeOfTenMegabytesIsQuotedShort)
{
    // A 10 MiB mode is refused and quoted as its first 40 characters plus an ellipsis. The refused
    // mode is never stored.
    auto const refused = run_task(runtime, mcp_configure(mcp, std::string(10 * 1024 * 1024, 'x')));
    ASSERT_TRUE(refused && refused->is_error());
    EXPECT_EQ(refused->error().text, fmt::format("unknown mode '{}…'", std::string(40, 'x')));
    EXPECT_EQ(setting(mcp_mode_key), std::nullopt);
}

TEST_F(McpLifeCycleTest, TheStartAtLaunchStartsAStoredModeAndClearsAnEarlierError)
{
    set_setting_text(mcp_mode_key, "read");
    mcp->last_error.set(std::string("could not listen on this computer: test"));
    EXPECT_EQ(mcp_connector_info(*mcp)["error"], "could not listen on this computer: test");
    // The start at launch runs asynchronously, so the test waits first for a port and then for the
    // earlier error to clear.
    start_mcp_at_launch(mcp);
    ASSERT_TRUE(wait_until([&] { return mcp_served_port(*mcp) != 0; }));
    EXPECT_TRUE(wait_until([&] { return mcp_connector_info(*mcp)["error"].is_null(); }));
}

}
}
