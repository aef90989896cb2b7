#pragma once

// The connector over a real data file with the built-in jobs seeded, and a raw HTTP client that
// speaks to its endpoint on one kept-alive connection.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <gtest/gtest.h>

#include "core/json.h"
#include "core/runtime.h"
#include "mcp/mcp_state.h"
#include "support/temp_dir.h"

namespace welkinor::testing {

struct RawResponse {
    unsigned status { 0 };
    // Header names in lower case, as sent.
    std::map<std::string, std::string> headers;
    // Names exactly as the server wrote them.
    std::vector<std::string> header_names;
    std::string body;

    std::optional<std::string> header(std::string const& name) const;
};

// One connection to 127.0.0.1:port; requests go out byte for byte as given.
class RawHttpConnection {
public:
    explicit RawHttpConnection(std::uint16_t port);
    // The response, or none when the server closed the connection instead.
    std::optional<RawResponse> exchange(std::string_view request);
    // The next response (an interim 100 among them), without sending anything.
    std::optional<RawResponse> receive();
    // The answer to a HEAD request: its head only, whatever length it announces.
    std::optional<RawResponse> receive_head_answer();
    bool closed_by_server();
    // Whether the server closes the connection within `limit` (bytes it sends first are read and
    // dropped).
    bool closed_by_server_within(std::chrono::milliseconds limit);
    // Sends what is given without waiting for an answer.
    bool send(std::string_view bytes);
    void close();
    int native_handle() { return m_socket.native_handle(); }

private:
    enum class HeadRequest {
        No,
        Yes,
    };
    std::optional<RawResponse> receive_response(HeadRequest head);

    boost::asio::io_context m_context;
    boost::asio::ip::tcp::socket m_socket { m_context };
    boost::beast::flat_buffer m_buffer;
};

class McpTest : public ::testing::Test {
protected:
    McpTest() = default;
    // Tests of work that overlaps take the product's pools.
    explicit McpTest(RuntimeOptions options)
        : runtime(options)
    {
    }

    void SetUp() override;
    void TearDown() override;

    void must(std::string_view sql);
    std::optional<std::string> setting(std::string_view key);
    void set_setting_text(std::string_view key, std::string_view value);

    // Starts the endpoint in this mode (on a port the system picks unless `mcp.port` was set).
    std::uint16_t start(std::string_view mode = "read");
    std::string key();

    // A POST of `body` to /mcp with the key and the usual headers, plus `extra` header lines.
    std::string post_text(std::string_view body, std::string_view extra = {}) const;
    RawResponse post(std::string_view body, std::string_view extra = {});
    // The one JSON reply of a POST.
    json::Json rpc(std::string_view body, std::string_view extra = {});
    // The text and the isError flag of one tools/call.
    std::pair<std::string, bool> call_tool(std::string_view name, json::Json arguments = json::Json::object());

    TempDir temp;
    Runtime runtime { RuntimeOptions { .task_threads = 2, .blocking_threads = 2 } };
    std::shared_ptr<McpState> mcp;
    std::uint16_t port { 0 };
};

}
