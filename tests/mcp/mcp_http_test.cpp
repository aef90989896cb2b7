// The HTTP rules of the endpoint, request by request, as raw bytes on a socket.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/text.h"
#include "mcp/mcp_commands.h"
#include "mcp/mcp_http_rules.h"
#include "mcp_fixture.h"

namespace welkinor::testing {
namespace {

using McpHttpTest = McpTest;

// One row of the table below: the raw request bytes, the status and body expected back, and, when
// set, one more header name (lower case) with the value it must carry.
struct HttpCase {
    std::string_view what;
    std::string request;
    unsigned status;
    std::string body;
    std::optional<std::pair<std::string, std::string>> header {};
};

TEST_F(McpHttpTest, RequestsGetTheirStatusHeadersAndBodies)
{
    start("read");
    auto const key = this->key();
    auto const ping = std::string(R"({"jsonrpc":"2.0","id":1,"method":"ping"})");
    auto const pong = std::string(R"({"id":1,"jsonrpc":"2.0","result":{}})");
    // Builds a whole request from head lines and a body, with Content-Length taken from the body's
    // size; for example the body "[]" gives "Content-Length: 2", and an empty body gives
    // "Content-Length: 0".
    auto request = [&](std::string_view head_lines, std::string_view body = {}) {
        return fmt::format("{}Content-Length: {}\r\n\r\n{}", head_lines, body.size(), body);
    };
    // Varies only the Host line while the key stays right, so a 403 in these rows can come from
    // the host check alone.
    auto with_host = [&](std::string_view host) {
        return request(fmt::format("POST /mcp HTTP/1.1\r\n{}Authorization: Bearer {}\r\n", host, key), ping);
    };
    // Varies only the Authorization line under an accepted Host, so a 401 in these rows can come
    // from the key check alone.
    auto with_key = [&](std::string_view authorization) {
        return request(fmt::format("POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\n{}", authorization), ping);
    };
    auto const good_head = fmt::format("Host: localhost\r\nAuthorization: Bearer {}\r\n", key);
    std::string const host_refused = R"({"error":"host not allowed"})";
    std::string const key_refused = R"({"error":"wrong or missing key"})";

    // The order of checks shows in these rows: an unknown path gets 404 even without a key, a bad
    // host gets 403 even with the right key, and a key check failure gets 401. Only the exact path
    // /mcp is served, and a query string after it does not change that.
    std::vector<HttpCase> const cases {
        { "another path, no key", request("POST /other HTTP/1.1\r\nHost: 127.0.0.1\r\n", ping), 404, R"({"error":"not found"})" },
        { "a trailing slash", request(fmt::format("POST /mcp/ HTTP/1.1\r\n{}", good_head), ping), 404, R"({"error":"not found"})" },
        { "a query is ignored", request(fmt::format("POST /mcp?x=1 HTTP/1.1\r\n{}", good_head), ping), 200, pong },
        { "LOCALHOST", with_host("Host: LOCALHOST\r\n"), 200, pong },
        { "localhost with a port", with_host("Host: localhost:47616\r\n"), 200, pong },
        { "localhost and a bare colon", with_host("Host: localhost:\r\n"), 200, pong },
        { "127.0.0.1 with a port", with_host("Host: 127.0.0.1:1\r\n"), 200, pong },
        { "a port that is not a number", with_host("Host: localhost:abc\r\n"), 403, host_refused },
        { "127.0.0.2", with_host("Host: 127.0.0.2\r\n"), 403, host_refused },
        { "[::1]", with_host("Host: [::1]:47616\r\n"), 403, host_refused },
        { "no Host", with_host(""), 403, host_refused },
        { "an empty Host", with_host("Host: \r\n"), 403, host_refused },
        { "an Origin with the right key",
            request(fmt::format("POST /mcp HTTP/1.1\r\n{}Origin: null\r\n", good_head), ping), 403,
            R"({"error":"browser requests are not allowed"})" },
        { "no key", with_key(""), 401, key_refused },
        { "a wrong key", with_key(fmt::format("Authorization: Bearer {}x\r\n", key.substr(1))), 401, key_refused },
        { "bearer in lower case", with_key(fmt::format("Authorization: bearer {}\r\n", key)), 401, key_refused },
        { "two spaces", with_key(fmt::format("Authorization: Bearer  {}\r\n", key)), 401, key_refused },
        { "GET", request(fmt::format("GET /mcp HTTP/1.1\r\n{}", good_head)), 405, R"({"error":"POST only"})",
            std::pair<std::string, std::string>("allow", "POST, DELETE") },
        { "DELETE of an unknown session",
            request(fmt::format("DELETE /mcp HTTP/1.1\r\n{}Mcp-Session-Id: 00ff\r\n", good_head)), 200, "{}" },
        { "DELETE without a session", request(fmt::format("DELETE /mcp HTTP/1.1\r\n{}", good_head)), 200, "{}" },
        { "bad JSON", request(fmt::format("POST /mcp HTTP/1.1\r\n{}", good_head), "{\"id\":"), 400,
            R"({"error":{"code":-32700,"message":"Parse error"},"id":null,"jsonrpc":"2.0"})" },
        { "an empty batch", request(fmt::format("POST /mcp HTTP/1.1\r\n{}", good_head), "[]"), 202, "" },
        { "a number", request(fmt::format("POST /mcp HTTP/1.1\r\n{}", good_head), "3"), 202, "" },
        { "an id without a method", request(fmt::format("POST /mcp HTTP/1.1\r\n{}", good_head), R"({"id":1})"), 200,
            R"({"error":{"code":-32600,"message":"Invalid request"},"id":1,"jsonrpc":"2.0"})" },
    };
    // Each case gets a fresh connection, so a connection the server closed after a refusal cannot
    // spoil the next case.
    for (auto const& test : cases) {
        RawHttpConnection connection(port);
        auto const response = connection.exchange(test.request);
        ASSERT_TRUE(response) << test.what;
        EXPECT_EQ(response->status, test.status) << test.what;
        EXPECT_EQ(response->body, test.body) << test.what;
        // Every answer, refusals included, is expected to be labelled as JSON; the empty 202
        // bodies are no exception.
        EXPECT_EQ(response->header("content-type"), "application/json") << test.what;
        if (test.header) {
            EXPECT_EQ(response->header(test.header->first), test.header->second) << test.what;
        }
        // Every header name the server writes must already be in lower case, checked against the
        // names exactly as they arrived.
        for (auto const& name : response->header_names)
            EXPECT_EQ(name, text::ascii_lower(name)) << test.what;
    }
}

TEST_F(McpHttpTest, ABodyOfExactlyOneMebibyteIsReadAndOneByteMoreIsTooLarge)
{
    start("read");
    // A JSON text of exactly the limit: a string padded with spaces after it.
    auto const message = std::string(R"({"jsonrpc":"2.0","id":1,"method":"ping"})");
    // Spaces after a JSON value are whitespace, so the padded text still parses as the same ping
    // while its size lands exactly on mcp_body_limit.
    auto const fits = message + std::string(mcp_body_limit - message.size(), ' ');
    ASSERT_EQ(fits.size(), mcp_body_limit);
    auto const read = post(fits);
    EXPECT_EQ(read.status, 200u);
    EXPECT_EQ(read.body, R"({"id":1,"jsonrpc":"2.0","result":{}})");

    // A single byte over the limit, given up front in Content-Length, is enough to get 413.
    auto const refused = post(fits + " ");
    EXPECT_EQ(refused.status, 413u);
    EXPECT_EQ(refused.body, R"({"error":"too large"})");

    // Sent in chunks, without a length up front: refused while reading.
    auto const chunked = fmt::format("POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer {}\r\n"
                                     "Transfer-Encoding: chunked\r\n\r\n{:x}\r\n{}\r\n0\r\n\r\n",
        key(), fits.size() + 1, fits + " ");
    RawHttpConnection connection(port);
    auto const streamed = connection.exchange(chunked);
    ASSERT_TRUE(streamed);
    EXPECT_EQ(streamed->status, 413u);
}

TEST_F(McpHttpTest, AClientThatWaitsForLeaveToSendItsBodyGetsIt)
{
    start("read");
    auto const body = std::string(R"({"jsonrpc":"2.0","id":1,"method":"ping"})");
    RawHttpConnection connection(port);
    // The head asks for 100-continue and sends no body, so the first exchange returns the interim
    // 100; the body then goes out on the same connection and the second exchange reads the final
    // answer.
    auto const interim = connection.exchange(fmt::format("POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer {}\r\n"
                                                         "Expect: 100-continue\r\nContent-Length: {}\r\n\r\n",
        key(), body.size()));
    ASSERT_TRUE(interim);
    EXPECT_EQ(interim->status, 100u);
    auto const answer = connection.exchange(body);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200u);
    EXPECT_EQ(answer->body, R"({"id":1,"jsonrpc":"2.0","result":{}})");

    // A refused head gets its refusal at once, without the body being asked for.
    RawHttpConnection refused(port);
    // This head has no Authorization line, so the 401 must come back while the body is still
    // unsent.
    auto const refusal = refused.exchange(fmt::format(
        "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nExpect: 100-continue\r\nContent-Length: {}\r\n\r\n", body.size()));
    ASSERT_TRUE(refusal);
    EXPECT_EQ(refusal->status, 401u);
}

TEST_F(McpHttpTest, ASessionIdComesBackOnlyWhenASessionOpens)
{
    start("read");
    RawHttpConnection connection(port);
    auto const opened = connection.exchange(post_text(R"({"jsonrpc":"2.0","id":1,"method":"initialize"})"));
    ASSERT_TRUE(opened);
    auto const session = opened->header("mcp-session-id");
    ASSERT_TRUE(session);
    // A session id is expected as 32 lower-case hexadecimal characters, with nothing else in it.
    EXPECT_EQ(session->size(), 32u);
    EXPECT_EQ(session->find_first_not_of("0123456789abcdef"), std::string::npos);

    auto const later = connection.exchange(
        post_text(R"({"jsonrpc":"2.0","id":2,"method":"ping"})", fmt::format("Mcp-Session-Id: {}\r\n", *session)));
    ASSERT_TRUE(later);
    // A request that already carries a session id gets no Mcp-Session-Id header back.
    EXPECT_FALSE(later->header("mcp-session-id"));

    // In a batch, the notification has no id and so gets no entry; the two pings answer in the
    // order they were sent.
    auto const batch = connection.exchange(post_text(
        R"([{"jsonrpc":"2.0","id":"a","method":"ping"},{"jsonrpc":"2.0","method":"notifications/initialized"},{"jsonrpc":"2.0","id":"b","method":"ping"}])"));
    ASSERT_TRUE(batch);
    EXPECT_EQ(batch->body,
        R"([{"id":"a","jsonrpc":"2.0","result":{}},{"id":"b","jsonrpc":"2.0","result":{}}])");

    auto const deleted = connection.exchange(fmt::format(
        "DELETE /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer {}\r\nMcp-Session-Id: {}\r\n\r\n", key(), *session));
    ASSERT_TRUE(deleted);
    EXPECT_EQ(deleted->status, 200u);
    // After the DELETE, the connector's report lists no clients, so deleting the session removed
    // its client.
    EXPECT_EQ(json::dump(mcp_connector_info(*mcp)["clients"]), "[]");
}

// receive_head_answer reads only the head. If the server wrote a body after a HEAD answer, those
// bytes would be taken as the start of the following response, and the ping below would fail to
// parse or compare.
TEST_F(McpHttpTest, HeadAnswersHaveNoBodySoTheNextAnswerOnTheConnectionStaysWhole)
{
    start("read");
    auto const key = this->key();
    struct Case {
        std::string_view what;
        std::string head;
        unsigned status;
    };
    std::vector<Case> const cases {
        { "with the key", fmt::format("HEAD /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer {}\r\n\r\n", key), 405 },
        { "without the key", "HEAD /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 401 },
        { "another path", "HEAD /other HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 404 },
    };
    for (auto const& test : cases) {
        RawHttpConnection connection(port);
        ASSERT_TRUE(connection.send(test.head)) << test.what;
        auto const head = connection.receive_head_answer();
        ASSERT_TRUE(head) << test.what;
        EXPECT_EQ(head->status, test.status) << test.what;
        auto const next = connection.exchange(post_text(R"({"jsonrpc":"2.0","id":2,"method":"ping"})"));
        ASSERT_TRUE(next) << test.what;
        EXPECT_EQ(next->status, 200u) << test.what;
        EXPECT_EQ(next->body, R"({"id":2,"jsonrpc":"2.0","result":{}})") << test.what;
    }
}

// The host check accepts any letter case but no trailing dot and no second colon. A header holding
// a control byte reads as empty, while a tab survives. Keys compare as whole texts, so an empty
// key after "Bearer " does not match.
TEST(McpHttpRulesTest, HostAndKeyChecks)
{
    EXPECT_TRUE(is_loopback_host("LocalHost:8"));
    EXPECT_FALSE(is_loopback_host("localhost.:8"));
    EXPECT_FALSE(is_loopback_host("127.0.0.1:8:x"));
    EXPECT_EQ(header_text(std::string_view("a\x01b")), "");
    EXPECT_EQ(header_text(std::string_view("a\tb")), "a\tb");
    EXPECT_TRUE(same_key_text("Bearer k", "Bearer k"));
    EXPECT_FALSE(same_key_text("Bearer k", "Bearer j"));
    EXPECT_FALSE(same_key_text("Bearer ", "Bearer k"));
}

}
}
