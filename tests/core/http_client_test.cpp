#include "core/http_client.h"

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/deadline.h"
#include "support/http_test_server.h"
#include "support/run_task.h"
#include "support/tcp_test_peers.h"
#include "support/test_certificates.h"
#include "support/wait_until.h"

namespace welkinor {
namespace {

using namespace std::chrono_literals;
using testing::run_task;
using testing::wait_until;

asio::awaitable<HttpOutcome> send(HttpClient client, HttpRequest request)
{
    auto outcome = co_await client.send(std::move(request));
    co_return outcome;
}

class HttpClientTest : public ::testing::Test {
protected:
    HttpOutcome exchange(HttpRequest request)
    {
        auto outcome = run_task(runtime, send(HttpClient(runtime), std::move(request)), 30s);
        if (!outcome)
            return HttpFailure { HttpFailureKind::Other, "the test task did not finish" };
        return std::move(*outcome);
    }

    HttpResponse expect_response(HttpRequest request)
    {
        auto outcome = exchange(std::move(request));
        if (auto* failure = std::get_if<HttpFailure>(&outcome)) {
            ADD_FAILURE() << "transport failure: " << failure->text;
            return {};
        }
        return std::get<HttpResponse>(std::move(outcome));
    }

    HttpFailure expect_failure(HttpRequest request)
    {
        auto outcome = exchange(std::move(request));
        if (auto* response = std::get_if<HttpResponse>(&outcome)) {
            ADD_FAILURE() << "got a response with status " << response->status;
            return {};
        }
        return std::get<HttpFailure>(std::move(outcome));
    }

    // Peers are declared before the runtime, so the runtime (and any transfer still talking to
    // them) stops first.
    testing::HttpTestServer server;
    testing::SilentListener silent;
    Runtime runtime { RuntimeOptions { .task_threads = 2, .blocking_threads = 2 } };
};

// What counts as this computer is decided on the parsed host, never on the text of the address.
TEST(NamesThisComputerTest, OnlyTheLoopbackHostsThemselves)
{
    struct Case {
        char const* address;
        bool local;
    };
    for (auto const& [address, local] : {
             Case { "http://127.0.0.1", true },
             Case { "http://127.0.0.1:8080/v1", true },
             Case { "http://LOCALHOST:2586", true },
             Case { "https://[::1]:11434", true },
             Case { "http://localhost.example.com", false },
             Case { "http://127.0.0.1.example.com", false },
             Case { "http://localhost@remote.example.com", false },
             Case { "http://user:localhost@remote.example.com/localhost", false },
             Case { "http://127.0.0.2", false },
             Case { "https://ntfy.example.com/localhost", false },
             Case { "not an address", false },
             Case { "", false },
         }) {
        EXPECT_EQ(names_this_computer(address), local) << address;
    }
}

TEST_F(HttpClientTest, ErrorStatusIsAResponseWithItsHeadersAndBody)
{
    server.script({ 500, { { "Retry-After", "3" }, { "X-Repeat", "one" }, { "X-Repeat", "two" } }, "upstream broke", 0ms });
    auto response = expect_response({ HttpMethod::Get, server.url("/v1/models"), {}, {}, 5s });
    EXPECT_EQ(response.status, 500);
    EXPECT_EQ(response.body, "upstream broke");
    EXPECT_EQ(response.header("retry-after"), "3");
    std::vector<std::string> repeats;
    for (auto const& header : response.headers) {
        if (header.name == "x-repeat")
            repeats.push_back(header.value);
    }
    EXPECT_EQ(repeats, (std::vector<std::string> { "one", "two" }));
}

TEST_F(HttpClientTest, RedirectIsReturnedNotFollowed)
{
    server.script({ 302, { { "Location", "/elsewhere" } }, {}, 0ms });
    auto response = expect_response({ HttpMethod::Get, server.url("/start"), {}, {}, 5s });
    EXPECT_EQ(response.status, 302);
    EXPECT_EQ(response.header("location"), "/elsewhere");
    EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(HttpClientTest, BodyBytesAndHeadersArriveExactly)
{
    std::string const body("{\"a\":1}\r\n\0\xff\xfe tail", 17);
    std::vector<HttpHeader> const headers {
        { "Authorization", "Bearer sk-test-123" },
        { "Content-Type", "application/json" },
        { "X-Spaced", "a  b\tc" },
        { "X-Empty", "" },
    };
    server.script({ 200, {}, "ok", 0ms });
    auto response = expect_response({ HttpMethod::Post, server.url("/v1/chat?x=1&y=%20"), headers, body, 5s });
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.body, "ok");

    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].target, "/v1/chat?x=1&y=%20");
    EXPECT_EQ(requests[0].body, body);
    for (auto const& header : headers)
        EXPECT_EQ(requests[0].header(header.name), header.value) << header.name;
    EXPECT_EQ(requests[0].header("Content-Length"), std::to_string(body.size()));
    EXPECT_EQ(requests[0].header("Expect"), std::nullopt);
}

TEST_F(HttpClientTest, EachMethodIsSentAsItself)
{
    struct Case {
        HttpMethod method;
        char const* name;
        std::string body;
    };
    std::vector<Case> const cases {
        { HttpMethod::Get, "GET", "" },
        { HttpMethod::Post, "POST", "" },
        { HttpMethod::Put, "PUT", "put body" },
        { HttpMethod::Patch, "PATCH", "patch body" },
        { HttpMethod::Delete, "DELETE", "" },
    };
    for (auto const& c : cases) {
        server.script({ 204, {}, {}, 0ms });
        auto response = expect_response({ c.method, server.url("/item"), {}, c.body, 5s });
        EXPECT_EQ(response.status, 204) << c.name;
    }
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(requests[i].method, cases[i].name);
        EXPECT_EQ(requests[i].body, cases[i].body) << cases[i].name;
    }
}

TEST_F(HttpClientTest, SilentServerTimesOutAtTheLimit)
{
    auto failure = expect_failure({ HttpMethod::Get, fmt::format("http://127.0.0.1:{}/", silent.port()), {}, {}, 300ms });
    EXPECT_EQ(failure.kind, HttpFailureKind::TimedOut) << failure.text;
    EXPECT_FALSE(failure.text.empty());
}

TEST_F(HttpClientTest, ClosedPortCannotConnect)
{
    auto failure = expect_failure({ HttpMethod::Get, fmt::format("http://127.0.0.1:{}/", testing::closed_port()), {}, {}, 5s });
    EXPECT_EQ(failure.kind, HttpFailureKind::CouldNotConnect) << failure.text;
    EXPECT_FALSE(failure.text.empty());
}

TEST_F(HttpClientTest, TlsToAPlainServerCannotConnect)
{
    auto failure = expect_failure({ HttpMethod::Get, fmt::format("https://127.0.0.1:{}/", server.port()), {}, {}, 5s });
    EXPECT_EQ(failure.kind, HttpFailureKind::CouldNotConnect) << failure.text;
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(HttpClientTest, HeaderWithAControlCharacterIsRefusedBeforeSending)
{
    std::string const secret = "sk-live-very-secret";
    std::vector<std::string> const bad_values {
        secret + "\r\nX-Injected: 1",
        secret + "\n",
        secret + std::string(1, '\0'),
        secret + "\x01",
        secret + "\x7f",
    };
    for (auto const& value : bad_values) {
        auto failure = expect_failure({ HttpMethod::Post, server.url("/v1/chat"), { { "Authorization", value } }, "{}", 5s });
        EXPECT_EQ(failure.kind, HttpFailureKind::Other);
        EXPECT_NE(failure.text.find("Authorization"), std::string::npos) << failure.text;
        EXPECT_EQ(failure.text.find(secret), std::string::npos) << failure.text;
    }
    auto bad_name = expect_failure({ HttpMethod::Get, server.url("/"), { { "X-Bad\r\nName", "v" } }, {}, 5s });
    EXPECT_EQ(bad_name.kind, HttpFailureKind::Other);
    EXPECT_EQ(server.connections(), 0u);
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(HttpClientTest, OnlyHttpAndHttpsAddressesAreUsed)
{
    auto const port = server.port();
    std::vector<std::string> const refused_urls {
        fmt::format("ftp://127.0.0.1:{}/file", port),
        fmt::format("FTP://127.0.0.1:{}/file", port),
        fmt::format("dict://127.0.0.1:{}/", port),
        fmt::format("gopher://127.0.0.1:{}/", port),
        "file:///etc/passwd",
        "not a url at all",
    };
    for (auto const& url : refused_urls) {
        auto failure = expect_failure({ HttpMethod::Get, url, {}, {}, 5s });
        EXPECT_EQ(failure.kind, HttpFailureKind::Other) << url;
        EXPECT_FALSE(failure.text.empty()) << url;
    }
    EXPECT_EQ(server.connections(), 0u);
}

asio::awaitable<void> send_and_count(HttpClient client, HttpRequest request, std::shared_ptr<std::atomic<int>> ended)
{
    auto outcome = co_await client.send(std::move(request));
    (void)outcome;
    ++*ended;
}

TEST_F(HttpClientTest, CancelledTaskAbortsItsTransfer)
{
    auto ended = std::make_shared<std::atomic<int>>(0);
    auto task = spawn_cancellable(runtime, "stuck request",
        send_and_count(HttpClient(runtime), { HttpMethod::Get, fmt::format("http://127.0.0.1:{}/", silent.port()), {}, {}, 120s }, ended));
    ASSERT_TRUE(wait_until([&] { return silent.accepted() == 1; }));

    task.cancel();
    EXPECT_TRUE(wait_until([&] { return task.is_finished(); }, 5s));
    EXPECT_EQ(ended->load(), 0) << "a cancelled task went on after its request";
    // curl notices the abort at its next progress callback (about once a second) and closes.
    EXPECT_TRUE(wait_until([&] { return silent.closed_by_client() == 1; }, 5s));
}

asio::awaitable<DeadlineOutcome<HttpOutcome>> send_within(HttpClient client, HttpRequest request, std::chrono::milliseconds limit)
{
    auto outcome = co_await with_deadline(limit, client.send(std::move(request)));
    co_return outcome;
}

TEST_F(HttpClientTest, DeadlineAbandonsARequestAndAbortsItsTransfer)
{
    auto outcome = run_task(runtime,
        send_within(HttpClient(runtime), { HttpMethod::Get, fmt::format("http://127.0.0.1:{}/", silent.port()), {}, {}, 120s }, 200ms));
    ASSERT_TRUE(outcome.has_value());
    EXPECT_FALSE(outcome->has_value());
    EXPECT_TRUE(wait_until([&] { return silent.closed_by_client() == 1; }, 5s));
}

TEST_F(HttpClientTest, RequestsInFlightDoNotStarveTheBlockingPool)
{
    std::vector<TaskHandle> requests;
    for (int i = 0; i < 8; ++i) {
        auto ended = std::make_shared<std::atomic<int>>(0);
        requests.push_back(spawn_cancellable(runtime, "stuck request",
            send_and_count(HttpClient(runtime), { HttpMethod::Get, fmt::format("http://127.0.0.1:{}/", silent.port()), {}, {}, 120s }, ended)));
    }
    ASSERT_TRUE(wait_until([&] { return silent.accepted() == 8; }));

    // A database-only task: the requests above hold their threads for two minutes, so a shared
    // pool would keep this waiting far beyond run_task's limit.
    auto value = run_task(runtime, run_blocking(runtime, [] { return 11; }), 5s);
    EXPECT_EQ(value, 11);

    for (auto const& request : requests)
        request.cancel();
    EXPECT_TRUE(wait_until([&] { return silent.closed_by_client() == 8; }, 10s));
}

}
}

namespace welkinor {
namespace {

class HttpsTest : public ::testing::Test {
protected:
    HttpOutcome exchange(HttpClientOptions options, std::string url)
    {
        auto outcome = run_task(runtime, send(HttpClient(runtime, std::move(options)), { HttpMethod::Get, std::move(url), {}, {}, 10s }), 30s);
        if (!outcome)
            return HttpFailure { HttpFailureKind::Other, "the test task did not finish" };
        return std::move(*outcome);
    }

    std::string url(std::string_view host) const { return fmt::format("https://{}:{}/secure", host, server->port()); }

    testing::TestCertificates certificates;
    std::unique_ptr<testing::HttpTestServer> server = certificates.made()
        ? std::make_unique<testing::HttpTestServer>(certificates.identity())
        : nullptr;
    Runtime runtime { RuntimeOptions { .task_threads = 2, .blocking_threads = 1 } };
};

TEST_F(HttpsTest, ServerSignedByAnExtraTrustAnchorIsTrusted)
{
    ASSERT_TRUE(server) << "openssl could not make the test certificates";
    server->script({ 200, {}, "secret stuff", 0ms });
    auto outcome = exchange({ certificates.ca() }, url("localhost"));
    auto* response = std::get_if<HttpResponse>(&outcome);
    ASSERT_NE(response, nullptr) << std::get<HttpFailure>(outcome).text;
    EXPECT_EQ(response->body, "secret stuff");
}

TEST_F(HttpsTest, CertificateChecksAreAlwaysOn)
{
    ASSERT_TRUE(server) << "openssl could not make the test certificates";
    // Unknown issuer: the system bundle alone does not know the test CA.
    auto unknown_issuer = exchange({}, url("localhost"));
    ASSERT_TRUE(std::holds_alternative<HttpFailure>(unknown_issuer));
    EXPECT_EQ(std::get<HttpFailure>(unknown_issuer).kind, HttpFailureKind::CouldNotConnect);
    // Trusted issuer, wrong name: the certificate names "localhost", not the address.
    auto wrong_name = exchange({ certificates.ca() }, url("127.0.0.1"));
    ASSERT_TRUE(std::holds_alternative<HttpFailure>(wrong_name));
    EXPECT_EQ(std::get<HttpFailure>(wrong_name).kind, HttpFailureKind::CouldNotConnect);
    EXPECT_TRUE(server->requests().empty());
}

}
}

namespace welkinor {
namespace {

// Peers whose answers never end: the bound cuts them off, whether or not they announce a length.
TEST(HttpAnswerLimitTest, AnAnswerOverItsBoundFailsBeforeMuchMoreIsRead)
{
    using Length = testing::EndlessAnswer::Length;
    std::size_t const limit = 256 * 1024;
    for (auto const length : { Length::Announced, Length::Unannounced }) {
        testing::EndlessAnswer peer(length);
        Runtime runtime { RuntimeOptions { .task_threads = 2, .blocking_threads = 1 } };
        HttpRequest request { HttpMethod::Get, fmt::format("http://127.0.0.1:{}/v1/invoices", peer.port()), {}, {}, 20s };
        request.answer_limit = limit;
        auto outcome = run_task(runtime, send(HttpClient(runtime), std::move(request)), 20s);
        ASSERT_TRUE(outcome.has_value());
        auto const* failure = std::get_if<HttpFailure>(&*outcome);
        ASSERT_NE(failure, nullptr) << "a 400 MiB answer was taken whole";
        EXPECT_EQ(failure->text, "the answer is larger than the 256 KiB this request accepts");
        // The client hangs up; what the peer managed to push meanwhile is socket buffers, not
        // the 400 MiB.
        EXPECT_TRUE(wait_until([&] { return peer.closed_by_client() == 1; }, 10s));
        EXPECT_LT(peer.body_bytes_written(), limit + 16 * 1024 * 1024);
    }
}

TEST_F(HttpClientTest, AnAnswerWithinItsBoundArrivesWhole)
{
    std::string const body(64 * 1024, 'x');
    server.script({ 200, {}, body, 0ms });
    HttpRequest request { HttpMethod::Get, server.url("/page"), {}, {}, 5s };
    request.answer_limit = body.size();
    EXPECT_EQ(expect_response(std::move(request)).body, body);
}

// Many requests held by one silent peer take nothing from the others: a request to a peer that
// answers is answered, and a request's limit counts from when it was asked for.
TEST_F(HttpClientTest, RequestsHeldByASlowPeerDelayNoOtherRequest)
{
    std::vector<TaskHandle> held;
    for (int i = 0; i < 12; ++i) {
        held.push_back(spawn_cancellable(runtime, "held request",
            send_and_count(HttpClient(runtime), { HttpMethod::Get, fmt::format("http://127.0.0.1:{}/", silent.port()), {}, {}, 120s },
                std::make_shared<std::atomic<int>>(0))));
    }
    ASSERT_TRUE(wait_until([&] { return silent.accepted() == 12; }));

    server.script({ 200, {}, "pong", 0ms });
    EXPECT_EQ(expect_response({ HttpMethod::Get, server.url("/ping"), {}, {}, 5s }).body, "pong");
    auto failure = expect_failure({ HttpMethod::Get, fmt::format("http://127.0.0.1:{}/", silent.port()), {}, {}, 300ms });
    EXPECT_EQ(failure.kind, HttpFailureKind::TimedOut) << failure.text;

    for (auto const& request : held)
        request.cancel();
    EXPECT_TRUE(wait_until([&] { return silent.closed_by_client() == 13; }, 10s));
}

}
}
