/*
 * Implements the shared MCP test fixture and a blocking raw HTTP client over loopback. SetUp
 * builds on-disk data, approvals and a scheduler with the seeded built-in jobs, creates the MCP
 * state, then stores port 0. start configures a mode and records the served port, which post_text,
 * post and rpc all use, so start must run before them. post_text builds a complete POST to /mcp
 * carrying the key as it stands at that call; post opens a new connection for each message, rpc
 * parses the JSON reply, and call_tool wraps a tools/call. RawHttpConnection keeps one socket and
 * one read buffer across exchanges.
 */
#include "mcp_fixture.h"

#include <array>
#include <functional>

#include <boost/asio/connect.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

#include "approvals/approvals_state.h"
#include "core/text.h"
#include "data/settings.h"
#include "jobs/registry.h"
#include "jobs/scheduler_state.h"
#include "jobs/seed_jobs.h"
#include "mcp/mcp_commands.h"
#include "mcp/mcp_server.h"
#include "mcp/mcp_settings.h"
#include "support/data_state_fixture.h"
#include "support/run_task.h"

namespace welkinor::testing {

namespace http = boost::beast::http;
using boost::asio::ip::tcp;

std::optional<std::string> RawResponse::header(std::string const& name) const
{
    auto const found = headers.find(name);
    if (found == headers.end())
        return std::nullopt;
    return found->second;
}

RawHttpConnection::RawHttpConnection(std::uint16_t port)
{
    // Connects at construction without an error_code, so a refused connection throws.
    m_socket.connect(tcp::endpoint(boost::asio::ip::address_v4::loopback(), port));
}

std::optional<RawResponse> RawHttpConnection::exchange(std::string_view request)
{
    boost::system::error_code error;
    // A failed write returns nullopt without reading, so to callers a failed send looks the same
    // as a failed read.
    boost::asio::write(m_socket, boost::asio::buffer(request), error);
    if (error)
        return std::nullopt;
    return receive();
}

std::optional<RawResponse> RawHttpConnection::receive() { return receive_response(HeadRequest::No); }

std::optional<RawResponse> RawHttpConnection::receive_head_answer() { return receive_response(HeadRequest::Yes); }

std::optional<RawResponse> RawHttpConnection::receive_response(HeadRequest head)
{
    boost::system::error_code error;
    http::response_parser<http::string_body> parser;
    // With no body limit, large answers are read whole instead of failing.
    parser.body_limit(boost::none);
    // An answer to a HEAD request has no body even when Content-Length is set; skip stops the
    // parser from waiting for body bytes that never arrive.
    parser.skip(head == HeadRequest::Yes);
    // m_buffer outlives this call, so any bytes read past this response stay there for the next
    // read.
    http::read(m_socket, m_buffer, parser, error);
    if (error)
        return std::nullopt;
    auto const& message = parser.get();
    RawResponse response;
    response.status = message.result_int();
    for (auto const& field : message) {
        auto const name = std::string(field.name_string());
        // header_names keeps the original spelling and order of each field. The map is keyed in
        // lowercase, so header() must be given a lowercase name, and a repeated field keeps only
        // its last value there.
        response.header_names.push_back(name);
        response.headers[text::ascii_lower(name)] = std::string(field.value());
    }
    response.body = message.body();
    return response;
}

bool RawHttpConnection::closed_by_server()
{
    char byte = 0;
    boost::system::error_code error;
    auto const read = m_socket.read_some(boost::asio::buffer(&byte, 1), error);
    // Returns true only when nothing was read and an error came, such as end of file or a reset. A
    // byte of data returns false.
    return read == 0 && error;
}

bool RawHttpConnection::closed_by_server_within(std::chrono::milliseconds limit)
{
    bool closed = false;
    std::array<char, 4096> discard {};
    std::function<void(boost::system::error_code, std::size_t)> on_read;
    // The handler discards whatever the server sends and reads again, until an error ends the
    // loop.
    on_read = [&](boost::system::error_code error, std::size_t) {
        if (error) {
            // operation_aborted comes from the cancel below when time runs out, so it counts as
            // not closed.
            closed = error != boost::asio::error::operation_aborted;
            return;
        }
        m_socket.async_read_some(boost::asio::buffer(discard), on_read);
    };
    m_socket.async_read_some(boost::asio::buffer(discard), on_read);
    // restart is needed because the context is left stopped after any earlier run.
    m_context.restart();
    m_context.run_for(limit);
    // If time ran out the read is still pending. Cancel, then run the context until the handler
    // has finished, so it never fires later on locals that are gone.
    if (!m_context.stopped()) {
        m_socket.cancel();
        m_context.run();
    }
    return closed;
}

bool RawHttpConnection::send(std::string_view bytes)
{
    boost::system::error_code error;
    boost::asio::write(m_socket, boost::asio::buffer(bytes), error);
    return !error;
}

void RawHttpConnection::close()
{
    boost::system::error_code ignored;
    m_socket.close(ignored);
}

void McpTest::SetUp()
{
    auto jobs = builtin_jobs();
    ASSERT_FALSE(jobs.is_error()) << jobs.error().text;
    std::filesystem::create_directories(temp / "data");
    auto data = make_test_data_state(temp / "data", DataFile::OnDisk);
    auto approvals = new_approvals_state(runtime, data, job_names(jobs.value()));
    auto scheduler = new_scheduler_state(data, approvals, job_map(jobs.value()));
    seed_jobs(*scheduler);
    mcp = new_mcp_state(runtime, temp / "data", data, approvals, scheduler);
    // Tests never take the product's port.
    set_setting_text(mcp_port_key, "0");
}

void McpTest::TearDown()
{
    // mcp is null when SetUp failed before creating it; then there is no server to stop.
    if (mcp)
        stop_mcp_server(*mcp);
}

void McpTest::must(std::string_view sql)
{
    auto const done = mcp->data->db.with([&](Database& db) { return db.exec(sql); });
    ASSERT_FALSE(done.is_error()) << sql << ": " << done.error().text;
}

std::optional<std::string> McpTest::setting(std::string_view key)
{
    auto value = mcp->data->db.with([&](Database& db) { return get_setting(db, key); });
    EXPECT_FALSE(value.is_error());
    // A failed read counts as a test failure and also returns nullopt, just like a missing
    // setting.
    return value.is_error() ? std::nullopt : value.release_value();
}

void McpTest::set_setting_text(std::string_view key, std::string_view value)
{
    auto const done = mcp->data->db.with([&](Database& db) { return set_setting(db, key, value); });
    ASSERT_FALSE(done.is_error()) << done.error().text;
}

std::uint16_t McpTest::start(std::string_view mode)
{
    auto const status = run_task(runtime, mcp_configure(mcp, std::string(mode)));
    // A failed start is only recorded, so the port that follows is whatever mcp_served_port
    // reports.
    EXPECT_TRUE(status && !status->is_error()) << (status && status->is_error() ? status->error().text : "");
    port = mcp_served_port(*mcp);
    return port;
}

std::string McpTest::key() { return mcp_key(*mcp); }

std::string McpTest::post_text(std::string_view body, std::string_view extra) const
{
    // The key is read at each call, so a request text built before a key renewal keeps the old
    // key.
    auto const key = mcp_key(*mcp);
    // Content-Length is the body's size in bytes. Each extra header must end in CRLF, because the
    // blank line that ends the head follows it directly.
    return fmt::format("POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nAuthorization: Bearer {}\r\n"
                       "Content-Type: application/json\r\nContent-Length: {}\r\n{}\r\n{}",
        port, key, body.size(), extra, body);
}

RawResponse McpTest::post(std::string_view body, std::string_view extra)
{
    RawHttpConnection connection(port);
    auto response = connection.exchange(post_text(body, extra));
    EXPECT_TRUE(response.has_value());
    // On failure, an empty RawResponse makes the caller's checks fail instead of throwing.
    return response.value_or(RawResponse {});
}

json::Json McpTest::rpc(std::string_view body, std::string_view extra)
{
    auto const response = post(body, extra);
    EXPECT_EQ(response.status, 200u) << response.body;
    auto parsed = json::parse(response.body);
    EXPECT_FALSE(parsed.is_error()) << response.body;
    return parsed.is_error() ? json::Json() : parsed.release_value();
}

std::pair<std::string, bool> McpTest::call_tool(std::string_view name, json::Json arguments)
{
    json::Json const message { { "jsonrpc", "2.0" }, { "id", 1 }, { "method", "tools/call" },
        { "params", { { "name", name }, { "arguments", std::move(arguments) } } } };
    auto const reply = rpc(json::dump(message));
    auto const& result = reply["result"];
    // A reply without result content, such as a JSON-RPC error, records a failure and returns an
    // empty text marked as an error.
    if (!result.is_object() || !result.contains("content")) {
        ADD_FAILURE() << json::dump(reply);
        return { "", true };
    }
    // Returns the text of the first content item together with the tool's isError flag.
    return { result["content"][0]["text"].get<std::string>(), result["isError"].get<bool>() };
}

}
