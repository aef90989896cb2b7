#include "support/fake_ai_provider.h"

#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/http_client.h"
#include "core/json.h"
#include "support/run_task.h"
#include "support/test_certificates.h"

namespace welkinor {
namespace {

using namespace std::chrono_literals;
using testing::FakeAiOptions;
using testing::FakeAiProvider;
using testing::FakeAiWire;
namespace fake_ai = testing::fake_ai;

asio::awaitable<HttpOutcome> send(HttpClient client, HttpRequest request)
{
    auto outcome = co_await client.send(std::move(request));
    co_return outcome;
}

// The value at a JSON pointer of a body, or null when the body or the place is missing.
json::Json at(std::string const& body, std::string const& pointer)
{
    auto parsed = json::parse(body);
    if (!parsed || !parsed->contains(json::Json::json_pointer(pointer)))
        return nullptr;
    return parsed->at(json::Json::json_pointer(pointer));
}

class FakeAiProviderTest : public ::testing::Test {
protected:
    HttpOutcome exchange(HttpRequest request, HttpClientOptions options = {})
    {
        auto outcome = testing::run_task(runtime, send(HttpClient(runtime, std::move(options)), std::move(request)), 30s);
        if (!outcome)
            return HttpFailure { HttpFailureKind::Other, "the test task did not finish" };
        return std::move(*outcome);
    }

    HttpResponse expect_response(HttpRequest request, HttpClientOptions options = {})
    {
        auto outcome = exchange(std::move(request), std::move(options));
        if (auto* failure = std::get_if<HttpFailure>(&outcome)) {
            ADD_FAILURE() << "transport failure: " << failure->text;
            return {};
        }
        return std::get<HttpResponse>(std::move(outcome));
    }

    static HttpRequest chat_request(FakeAiProvider const& provider, std::string body)
    {
        auto const path = provider.wire() == FakeAiWire::OpenAi ? "/chat/completions" : "/messages";
        return { HttpMethod::Post, provider.base_url() + path, { { "Content-Type", "application/json" } }, std::move(body), 10s };
    }

    // Peers before the runtime, so transfers still talking to them stop first.
    FakeAiProvider openai;
    FakeAiProvider anthropic { FakeAiOptions { .wire = FakeAiWire::Anthropic } };
    Runtime runtime { RuntimeOptions { .task_threads = 2, .blocking_threads = 1 } };
};

TEST_F(FakeAiProviderTest, UnscriptedRequestsGetTheDefaultAnswerOfTheirFormat)
{
    struct Case {
        char const* name;
        FakeAiWire wire;
        HttpMethod method;
        char const* path;
        char const* body;
        int status;
        std::vector<std::pair<char const*, json::Json>> expected;
    };
    std::vector<Case> const cases {
        { "openai chat", FakeAiWire::OpenAi, HttpMethod::Post, "/chat/completions", R"({"model":"m-1","messages":[]})", 200,
            { { "/choices/0/message/content", "ready" }, { "/choices/0/finish_reason", "stop" }, { "/model", "m-1" },
                { "/usage/prompt_tokens", 12 }, { "/usage/completion_tokens", 1 }, { "/usage/cost", nullptr } } },
        { "anthropic chat", FakeAiWire::Anthropic, HttpMethod::Post, "/messages", R"({"model":"m-2","messages":[]})", 200,
            { { "/content/0/type", "text" }, { "/content/0/text", "ready" }, { "/stop_reason", "end_turn" },
                { "/model", "m-2" }, { "/usage/input_tokens", 12 }, { "/usage/output_tokens", 1 } } },
        { "openai models", FakeAiWire::OpenAi, HttpMethod::Get, "/models", "", 200,
            { { "/data/0/id", "fake-large" }, { "/data/1/id", "fake-small" }, { "/data/2", nullptr } } },
        { "anthropic models with a page size", FakeAiWire::Anthropic, HttpMethod::Get, "/models?limit=100", "", 200,
            { { "/data/0/id", "fake-large" }, { "/data/1/id", "fake-small" }, { "/has_more", false } } },
        { "anthropic path on an openai provider", FakeAiWire::OpenAi, HttpMethod::Post, "/messages", R"({"model":"m"})", 404,
            { { "/error/message", "no route for POST /v1/messages" } } },
        { "openai path on an anthropic provider", FakeAiWire::Anthropic, HttpMethod::Post, "/chat/completions", R"({"model":"m"})", 404,
            { { "/error/message", "no route for POST /v1/chat/completions" } } },
        { "chat body naming no model", FakeAiWire::OpenAi, HttpMethod::Post, "/chat/completions", R"({"messages":[]})", 400,
            { { "/error/message", "the body is not a JSON object naming a model" } } },
        { "chat body that is not JSON", FakeAiWire::Anthropic, HttpMethod::Post, "/messages", "model=m", 400,
            { { "/error/message", "the body is not a JSON object naming a model" } } },
    };
    for (auto const& test : cases) {
        SCOPED_TRACE(test.name);
        auto const& provider = test.wire == FakeAiWire::OpenAi ? openai : anthropic;
        auto response = expect_response({ test.method, provider.base_url() + test.path, {}, test.body, 10s });
        EXPECT_EQ(response.status, test.status);
        EXPECT_EQ(response.header("content-type"), "application/json");
        for (auto const& [pointer, value] : test.expected)
            EXPECT_EQ(at(response.body, pointer), value) << pointer << " in " << response.body;
    }
}

TEST_F(FakeAiProviderTest, ScriptedAnswersComeFirstInOrderWhateverThePath)
{
    openai.script(fake_ai::error_reply(FakeAiWire::OpenAi, 429, "slow down", "3"));
    openai.script(fake_ai::chat_reply(FakeAiWire::OpenAi, { .text = " spam ", .model = "dated-model", .in_tokens = 1000, .out_tokens = 500, .cost_usd = 0.25, .stop_reason = "length" }));
    openai.script({ 503, { { "Retry-After", "Wed, 21 Oct 2026 07:28:00 GMT" } }, "<html>upstream down</html>" });

    // The first scripted answer goes to whatever comes first, here the model list.
    auto limited = expect_response({ HttpMethod::Get, openai.base_url() + "/models", {}, {}, 10s });
    EXPECT_EQ(limited.status, 429);
    EXPECT_EQ(limited.header("retry-after"), "3");
    EXPECT_EQ(at(limited.body, "/error/message"), "slow down");

    auto answered = expect_response(chat_request(openai, R"({"model":"m"})"));
    EXPECT_EQ(answered.status, 200);
    EXPECT_EQ(at(answered.body, "/choices/0/message/content"), " spam ");
    EXPECT_EQ(at(answered.body, "/choices/0/finish_reason"), "length");
    EXPECT_EQ(at(answered.body, "/model"), "dated-model");
    EXPECT_EQ(at(answered.body, "/usage/prompt_tokens"), 1000);
    EXPECT_EQ(at(answered.body, "/usage/completion_tokens"), 500);
    EXPECT_EQ(at(answered.body, "/usage/cost"), 0.25);

    auto failed = expect_response(chat_request(openai, R"({"model":"m"})"));
    EXPECT_EQ(failed.status, 503);
    EXPECT_EQ(failed.header("retry-after"), "Wed, 21 Oct 2026 07:28:00 GMT");
    EXPECT_EQ(failed.body, "<html>upstream down</html>");

    // The script is spent: the default answer again.
    auto fallback = expect_response(chat_request(openai, R"({"model":"m"})"));
    EXPECT_EQ(at(fallback.body, "/choices/0/message/content"), "ready");
    EXPECT_EQ(openai.requests().size(), 4u);
}

TEST(FakeAiBodies, EachFormatCarriesItsDocumentedFields)
{
    auto const anthropic_error = fake_ai::error_body(FakeAiWire::Anthropic, "invalid x-api-key");
    EXPECT_EQ(at(anthropic_error, "/type"), "error");
    EXPECT_EQ(at(anthropic_error, "/error/message"), "invalid x-api-key");
    EXPECT_EQ(at(fake_ai::error_body(FakeAiWire::OpenAi, "bad key"), "/error/message"), "bad key");

    // The Anthropic format has no place for a reported cost.
    auto const priced = fake_ai::anthropic_chat_body({ .text = "a", .cost_usd = 1.5 });
    EXPECT_EQ(priced.find("cost"), std::string::npos) << priced;

    auto const no_models = fake_ai::anthropic_models_body({});
    EXPECT_EQ(at(no_models, "/data"), json::Json::array());
    EXPECT_EQ(at(no_models, "/first_id"), nullptr);
    auto const models = fake_ai::openai_models_body({ "models/x1", "b", "x1" });
    EXPECT_EQ(at(models, "/object"), "list");
    EXPECT_EQ(at(models, "/data/0/id"), "models/x1");
    EXPECT_EQ(at(models, "/data/2/id"), "x1");
}

TEST_F(FakeAiProviderTest, BodyCutShortIsATransportFailure)
{
    anthropic.script(fake_ai::cut_short_reply(fake_ai::anthropic_chat_body({})));
    auto outcome = exchange(chat_request(anthropic, R"({"model":"m"})"));
    ASSERT_TRUE(std::holds_alternative<HttpFailure>(outcome)) << std::get<HttpResponse>(outcome).body;
    EXPECT_EQ(std::get<HttpFailure>(outcome).kind, HttpFailureKind::Other);
    // The provider keeps serving on a fresh connection.
    EXPECT_EQ(expect_response(chat_request(anthropic, R"({"model":"m"})")).status, 200);
}

TEST_F(FakeAiProviderTest, SilenceTimesOutUnderAShortLimit)
{
    openai.script(fake_ai::silent_reply());
    auto request = chat_request(openai, R"({"model":"m"})");
    request.time_limit = 300ms;
    auto outcome = exchange(request);
    ASSERT_TRUE(std::holds_alternative<HttpFailure>(outcome)) << std::get<HttpResponse>(outcome).status;
    EXPECT_EQ(std::get<HttpFailure>(outcome).kind, HttpFailureKind::TimedOut);
    ASSERT_EQ(openai.requests().size(), 1u);
    EXPECT_EQ(openai.requests()[0].body, R"({"model":"m"})");
    EXPECT_EQ(expect_response(chat_request(openai, R"({"model":"m"})")).status, 200);
}

TEST_F(FakeAiProviderTest, RecordsEveryRequestAsSent)
{
    std::string const body = std::string("{\"model\":\"caf\xc3\xa9\"}\0\x01\xff tail", 25);
    expect_response({ HttpMethod::Post, anthropic.base_url() + "/messages",
        { { "anthropic-version", "2023-06-01" }, { "x-api-key", "sk-ant-test" }, { "Content-Type", "application/json" } },
        body, 10s });
    expect_response({ HttpMethod::Get, anthropic.base_url() + "/models?limit=100", { { "anthropic-version", "2023-06-01" } }, {}, 10s });

    auto const requests = anthropic.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].target, "/v1/messages");
    EXPECT_EQ(requests[0].body, body);
    EXPECT_EQ(requests[0].header("Anthropic-Version"), "2023-06-01");
    EXPECT_EQ(requests[0].header("x-api-key"), "sk-ant-test");
    EXPECT_EQ(requests[0].header("content-type"), "application/json");
    EXPECT_EQ(requests[0].header("authorization"), std::nullopt);
    EXPECT_EQ(requests[1].method, "GET");
    EXPECT_EQ(requests[1].target, "/v1/models?limit=100");
    EXPECT_EQ(requests[1].body, "");
    EXPECT_EQ(requests[1].header("content-type"), std::nullopt);
}

TEST(FakeAiProviderTls, AnswersOverTlsUnderTheCertificateName)
{
    testing::TestCertificates certificates;
    ASSERT_TRUE(certificates.made()) << "openssl could not make the test certificates";
    FakeAiProvider provider { FakeAiOptions { .base_path = "/api/v1", .tls = certificates.identity() } };
    Runtime runtime { RuntimeOptions { .task_threads = 1, .blocking_threads = 1 } };

    EXPECT_EQ(provider.base_url().rfind(fmt::format("https://localhost:{}/api/v1", provider.port()), 0), 0u) << provider.base_url();
    auto outcome = testing::run_task(runtime,
        send(HttpClient(runtime, { certificates.ca() }),
            { HttpMethod::Post, provider.base_url() + "/chat/completions", {}, R"({"model":"m"})", 10s }),
        30s);
    ASSERT_TRUE(outcome);
    auto* response = std::get_if<HttpResponse>(&*outcome);
    ASSERT_NE(response, nullptr) << std::get<HttpFailure>(*outcome).text;
    EXPECT_EQ(at(response->body, "/choices/0/message/content"), "ready");
    EXPECT_EQ(provider.requests().at(0).target, "/api/v1/chat/completions");
}

}
}
