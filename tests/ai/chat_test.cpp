#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "ai/ai_settings.h"
#include "ai/anthropic_wire.h"
#include "ai/openai_wire.h"
#include "chat_fixture.h"
#include "core/text.h"
#include "support/test_certificates.h"
#include "support/wait_until.h"

namespace welkinor {
namespace {

using namespace std::chrono_literals;
using testing::FakeAiProvider;
using testing::FakeAiWire;
using testing::ScriptedReply;
namespace fake_ai = testing::fake_ai;

// The headers this program chooses, in the order sent; curl's own (Host, Accept, ...) left out.
std::vector<HttpHeader> chosen_headers(testing::RecordedRequest const& request)
{
    static std::vector<std::string> const ours { "authorization", "x-api-key", "anthropic-version", "content-type",
        "user-agent" };
    std::vector<HttpHeader> chosen;
    for (auto const& header : request.headers) {
        auto const name = text::ascii_lower(header.name);
        if (std::find(ours.begin(), ours.end(), name) != ours.end())
            chosen.push_back({ name, header.value });
    }
    return chosen;
}

struct WireCase {
    std::string preset;
    std::optional<std::string> key;
    ChatRequest request;
    std::string path;
    std::string body;
    std::vector<HttpHeader> headers;
};

class ChatCallTest : public testing::AiCallTest { };

TEST_F(ChatCallTest, EachPresetSendsItsExactRequest)
{
    auto const json = HttpHeader { "content-type", "application/json" };
    auto const agent = HttpHeader { "user-agent", "Welkinor/0.1.0" };
    std::vector<WireCase> const cases {
        { "openai", "sk-open", new_chat_request("gpt-5-mini", std::nullopt, "Hi", 16), "/v1/chat/completions",
            R"({"max_completion_tokens":16,"messages":[{"content":"Hi","role":"user"}],"model":"gpt-5-mini"})",
            { { "authorization", "Bearer sk-open" }, json, agent } },
        { "openrouter", "sk-or", new_chat_request("google/gemini-3-pro", "Be brief", "Hi", 100),
            "/v1/chat/completions",
            R"({"max_tokens":100,"messages":[{"content":"Be brief","role":"system"},{"content":"Hi","role":"user"}],)"
            R"("model":"google/gemini-3-pro","usage":{"include":true}})",
            { { "authorization", "Bearer sk-or" }, json, agent } },
        { "gemini", "AIza-key", new_chat_request("models/gemini-3-flash", std::nullopt, "Hi", 1000),
            "/v1/chat/completions",
            R"({"max_tokens":3048,"messages":[{"content":"Hi","role":"user"}],"model":"models/gemini-3-flash"})",
            { { "authorization", "Bearer AIza-key" }, json, agent } },
        { "gemini", "AIza-key", new_chat_request("gemini-2.5-flash", std::nullopt, "Hi", 1000), "/v1/chat/completions",
            R"({"max_tokens":1000,"messages":[{"content":"Hi","role":"user"}],"model":"gemini-2.5-flash"})",
            { { "authorization", "Bearer AIza-key" }, json, agent } },
        { "anthropic", "sk-ant", new_chat_request("claude-x", "Be brief", "Hi \"you\"", 300), "/v1/messages",
            R"({"max_tokens":300,"messages":[{"content":"Hi \"you\"","role":"user"}],"model":"claude-x",)"
            R"("system":"Be brief"})",
            { { "anthropic-version", "2023-06-01" }, { "x-api-key", "sk-ant" }, json, agent } },
        { "ollama", std::nullopt, new_chat_request("llama3.2", std::nullopt, "Hi", 16), "/v1/chat/completions",
            R"({"max_tokens":16,"messages":[{"content":"Hi","role":"user"}],"model":"llama3.2"})", { json, agent } },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.preset + " " + c.request.model);
        FakeAiProvider provider({ .wire = c.preset == "anthropic" ? FakeAiWire::Anthropic : FakeAiWire::OpenAi });
        auto answer = ask(connect(provider, c.preset, c.key), c.request);
        ASSERT_FALSE(answer.is_error()) << ai_error_display(answer.error());
        EXPECT_EQ(answer->response.text, "ready");

        auto const requests = provider.requests();
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].method, "POST");
        EXPECT_EQ(requests[0].target, c.path);
        EXPECT_EQ(requests[0].body, c.body);
        EXPECT_EQ(chosen_headers(requests[0]), c.headers);
    }
}

struct AnswerCase {
    std::string what;
    std::vector<ScriptedReply> replies;
    std::string shown;
    // The not-JSON detail is the JSON reader's own wording: only its start is ours.
    bool shown_is_prefix;
    std::size_t requests;
    testing::Waits waits;
};

TEST_F(ChatCallTest, ProviderAnswersGiveTheirErrorRetriesAndWaits)
{
    auto const wire = FakeAiWire::OpenAi;
    auto const error = [&](unsigned status, std::string_view message, std::optional<std::string> retry_after = {}) {
        return fake_ai::error_reply(wire, status, message, std::move(retry_after));
    };
    auto const raw = [](unsigned status, std::string body) { return ScriptedReply { status, {}, std::move(body) }; };
    std::string const html = "<html><body>Bad gateway</body></html>";
    auto const limiting = "The provider is limiting requests right now; try again later. (slow down)";
    std::vector<AnswerCase> const cases {
        { "401", { error(401, "bad key") }, "The provider refused the key. Check it was copied in full. (bad key)",
            false, 1, {} },
        { "403", { error(403, "forbidden") }, "The provider refused the key. Check it was copied in full. (forbidden)",
            false, 1, {} },
        { "404", { error(404, "no such model") }, "The provider does not know this model name. (no such model)", false,
            1, {} },
        { "429 limit 0", { error(429, "Quota exceeded for metric x, limit: 0") },
            "This model has no free allowance on your key. Pick another model (a 'flash' model is usually free), or "
            "turn on billing with the provider. (Quota exceeded for metric x, limit: 0)",
            false, 1, {} },
        { "429", { error(429, "slow down"), error(429, "slow down"), error(429, "slow down") }, limiting, false, 3,
            { 2s, 4s } },
        { "500", { error(500, "boom"), error(500, "boom"), error(500, "boom") },
            "The provider had a problem (HTTP 500); try again later. (boom)", false, 3, { 2s, 4s } },
        { "HTML 502", { raw(502, html), raw(502, html), raw(502, html) },
            "The provider had a problem (HTTP 502); try again later. (" + html + ")", false, 3, { 2s, 4s } },
        { "non-JSON 200", { raw(200, html) }, "The provider sent an answer Welkinor could not read: not JSON: ", true,
            1, {} },
        { "empty 200", { raw(200, "") }, "The provider sent an answer Welkinor could not read: not JSON: ", true, 1,
            {} },
        { "Retry-After 1", { error(429, "slow down", "1"), error(429, "slow down"), error(429, "slow down") }, limiting,
            false, 3, { 1s, 4s } },
        { "Retry-After 45", { error(429, "slow down", "45") }, limiting, false, 1, {} },
        { "Retry-After 30", { error(503, "later", "30"), error(503, "later", "31") },
            "The provider had a problem (HTTP 503); try again later. (later)", false, 2, { 30s } },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        waits->clear();
        FakeAiProvider provider({ .wire = wire });
        for (auto const& reply : c.replies)
            provider.script(reply);
        auto answer = ask(connect(provider, "openai", "sk-1"), new_chat_request("gpt-x", std::nullopt, "Hi", 16));
        ASSERT_TRUE(answer.is_error());
        auto const shown = ai_error_display(answer.error());
        if (c.shown_is_prefix)
            EXPECT_TRUE(shown.starts_with(c.shown) && shown.size() > c.shown.size()) << shown;
        else
            EXPECT_EQ(shown, c.shown);
        EXPECT_EQ(provider.requests().size(), c.requests);
        EXPECT_EQ(*waits, c.waits);
    }
    EXPECT_TRUE(usage_rows().empty());
}

TEST_F(ChatCallTest, RecoveryAfterTwoFailuresRecordsOneRowAndCountsTheWaits)
{
    FakeAiProvider provider;
    provider.script(fake_ai::error_reply(FakeAiWire::OpenAi, 503, "busy"));
    provider.script(fake_ai::error_reply(FakeAiWire::OpenAi, 503, "busy"));
    // Real timer waits, kept short by the initial wait.
    AiNetwork timed { runtime };
    auto answer = testing::run_task(runtime,
        chat_completion(timed, 40ms, data, connect(provider, "ollama", std::nullopt),
            new_chat_request("llama3.2", std::nullopt, "Hi", 16), "ai-check"));
    ASSERT_TRUE(answer && !answer->is_error());
    EXPECT_GE((*answer)->ms, 120u);
    EXPECT_EQ(provider.requests().size(), 3u);
    EXPECT_EQ(usage_rows(), (std::vector<testing::UsageRow> { { "ai-check", "ollama", "llama3.2", 12, 1, 0.0 } }));
}

// An answer without text is still an answer the provider billed. It is metered
// before its text is judged; `chat_completion` then refuses it as the no-text BadAnswer, and
// `chat_answer` hands it on empty, with the answer's model and cost.
TEST_F(ChatCallTest, AnAnswerWithoutTextIsMeteredBeforeItIsJudged)
{
    for (auto const wire : { FakeAiWire::OpenAi, FakeAiWire::Anthropic }) {
        bool const anthropic = wire == FakeAiWire::Anthropic;
        SCOPED_TRACE(anthropic ? "anthropic" : "openai");
        run_sql("DELETE FROM ai_usage; DELETE FROM settings");
        auto const preset = anthropic ? "anthropic" : "openai";
        put_setting(fmt::format("price.{}.reasoner", preset), R"({"input":1,"output":2})");
        FakeAiProvider provider({ .wire = wire });
        fake_ai::ChatAnswer const blank { .text = " \n", .model = "reasoner-2", .in_tokens = 1000, .out_tokens = 4000,
            .stop_reason = anthropic ? "max_tokens" : "length" };
        provider.script(fake_ai::chat_reply(wire, blank));
        provider.script(fake_ai::chat_reply(wire, blank));
        auto const ai = connect(provider, preset, "sk-1");

        auto const refused = ask(ai, new_chat_request("reasoner", std::nullopt, "Sort these", 16));
        ASSERT_TRUE(refused.is_error());
        EXPECT_EQ(ai_error_display(refused.error()),
            anthropic ? "The provider sent an answer Welkinor could not read: the model returned no text (stop_reason: max_tokens)"
                      : "The provider sent an answer Welkinor could not read: the model returned no text (finish_reason: length)");
        auto const* bad = std::get_if<ai_error::BadAnswer>(&refused.error().value);
        ASSERT_NE(bad, nullptr);
        EXPECT_EQ(bad->kind, ai_error::BadAnswerKind::NoText);
        testing::UsageRow const row { "inbox-triage", preset, "reasoner-2", 1000, 4000, 0.009 };
        EXPECT_EQ(usage_rows(), (std::vector<testing::UsageRow> { row }));

        auto const empty = testing::run_task(runtime,
            chat_answer(network(), 2s, data, ai, new_chat_request("reasoner", std::nullopt, "Sort these", 16), "inbox-triage"));
        ASSERT_TRUE(empty && !empty->is_error());
        EXPECT_EQ((*empty)->response.text, "");
        EXPECT_TRUE((*empty)->response.no_text.has_value());
        EXPECT_EQ((*empty)->response.model, "reasoner-2");
        ASSERT_TRUE((*empty)->cost_usd.has_value());
        EXPECT_DOUBLE_EQ(*(*empty)->cost_usd, 0.009);
        EXPECT_EQ(usage_rows(), (std::vector<testing::UsageRow> { row, row }));
    }
}

struct CostCase {
    std::string what;
    std::string preset;
    std::optional<std::string> price;
    fake_ai::ChatAnswer answer;
    std::optional<double> cost;
};

TEST_F(ChatCallTest, EachAnsweredCallIsPricedAndRecorded)
{
    std::vector<CostCase> const cases {
        { "stored price", "openai", R"({"input":1.25,"output":10})",
            { .model = "gpt-x-2026-01-01", .in_tokens = 1000, .out_tokens = 500 }, 0.00625 },
        { "reported cost wins", "openrouter", R"({"input":1.25,"output":10})",
            { .model = "gpt-x", .in_tokens = 1000, .out_tokens = 500, .cost_usd = 0.5 }, 0.5 },
        { "local costs nothing", "ollama", R"({"input":1.25,"output":10})", { .model = "gpt-x" }, 0.0 },
        { "no price", "openai", std::nullopt, { .model = "gpt-x" }, std::nullopt },
        { "price missing an amount", "openai", R"({"input":1.25,"output":null})", { .model = "gpt-x" }, std::nullopt },
        { "price not JSON", "openai", "cheap", { .model = "gpt-x" }, std::nullopt },
        // A negative figure would lower the month's spending and lift the cap.
        { "negative reported cost falls to the price", "openrouter", R"({"input":1.25,"output":10})",
            { .model = "gpt-x", .in_tokens = 1000, .out_tokens = 500, .cost_usd = -5.0 }, 0.00625 },
        { "negative reported cost without a price is unknown", "openrouter", std::nullopt,
            { .model = "gpt-x", .cost_usd = -0.01 }, std::nullopt },
        { "token counts beyond the signed range are clamped", "openai", std::nullopt,
            { .model = "gpt-x", .in_tokens = std::numeric_limits<std::uint64_t>::max(),
                .out_tokens = 9223372036854775808ull },
            std::nullopt },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        run_sql("DELETE FROM ai_usage; DELETE FROM settings");
        // Priced under the model asked for, whatever longer id the answer names.
        if (c.price)
            put_setting(fmt::format("price.{}.gpt-x", c.preset), *c.price);
        FakeAiProvider provider;
        provider.script(fake_ai::chat_reply(FakeAiWire::OpenAi, c.answer));
        auto const key = c.preset == "ollama" ? std::nullopt : std::optional<std::string>("sk-1");
        auto answer = ask(connect(provider, c.preset, key), new_chat_request("gpt-x", std::nullopt, "Hi", 16));
        ASSERT_FALSE(answer.is_error()) << ai_error_display(answer.error());
        ASSERT_EQ(answer->cost_usd.has_value(), c.cost.has_value());
        if (c.cost) {
            EXPECT_DOUBLE_EQ(*answer->cost_usd, *c.cost);
        }
        EXPECT_EQ(answer->response.reported_cost_usd, c.answer.cost_usd);
        auto const rows = usage_rows();
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(rows[0].job_id, "inbox-triage");
        EXPECT_EQ(rows[0].provider, c.preset);
        EXPECT_EQ(rows[0].model, c.answer.model);
        auto const stored = [](std::uint64_t tokens) {
            return static_cast<std::int64_t>(std::min<std::uint64_t>(tokens, std::numeric_limits<std::int64_t>::max()));
        };
        EXPECT_EQ(rows[0].in_tokens, stored(c.answer.in_tokens));
        EXPECT_EQ(rows[0].out_tokens, stored(c.answer.out_tokens));
        EXPECT_GE(rows[0].in_tokens, 0);
        EXPECT_GE(rows[0].out_tokens, 0);
        EXPECT_EQ(rows[0].cost_usd, answer->cost_usd);
    }
}

TEST_F(ChatCallTest, AnsweredCallsCountInThisMonthsSpending)
{
    put_setting("price.openai.priced", R"({"input":2,"output":4})");
    FakeAiProvider provider;
    provider.script(fake_ai::chat_reply(FakeAiWire::OpenAi, { .in_tokens = 500000, .out_tokens = 250000 }));
    provider.script(fake_ai::chat_reply(FakeAiWire::OpenAi, { .in_tokens = 10, .out_tokens = 5 }));
    auto const ai = connect(provider, "openai", "sk-1");
    ASSERT_FALSE(ask(ai, new_chat_request("priced", std::nullopt, "Hi", 16)).is_error());
    ASSERT_FALSE(ask(ai, new_chat_request("unpriced", std::nullopt, "Hi", 16)).is_error());

    auto const spend = month_ai_spend(*data);
    ASSERT_FALSE(spend.is_error()) << spend.error().text;
    EXPECT_DOUBLE_EQ(spend->known_usd, 2.0);
    EXPECT_EQ(spend->calls, 2);
    EXPECT_EQ(spend->unpriced_calls, 1);
    EXPECT_EQ(spend->in_tokens, 500010);
    EXPECT_EQ(spend->out_tokens, 250005);
}

TEST_F(ChatCallTest, AFailedUsageRecordFailsTheCall)
{
    run_sql("DROP TABLE ai_usage");
    FakeAiProvider provider;
    auto answer = ask(connect(provider, "ollama", std::nullopt), new_chat_request("m", std::nullopt, "Hi", 16));
    ASSERT_TRUE(answer.is_error());
    EXPECT_EQ(ai_error_display(answer.error()), "no such table: ai_usage");
    EXPECT_EQ(provider.requests().size(), 1u);
}

TEST_F(ChatCallTest, TheKeyNeverReachesAnErrorText)
{
    // A key that is no header value is refused before anything leaves, as a transport failure.
    {
        FakeAiProvider provider;
        std::string const key = "sk-line\r\nX-Injected: 1";
        auto answer = ask(connect(provider, "openai", key), new_chat_request("m", std::nullopt, "Hi", 16));
        ASSERT_TRUE(answer.is_error());
        ASSERT_TRUE(std::holds_alternative<ai_error::Transport>(answer.error().value));
        EXPECT_EQ(ai_error_display(answer.error()).find("sk-line"), std::string::npos);
        EXPECT_TRUE(provider.requests().empty());
        EXPECT_EQ(*waits, (testing::Waits { 2s, 4s }));
    }
    // A provider that quotes the refused key.
    {
        FakeAiProvider provider({ .wire = FakeAiWire::Anthropic });
        provider.script(fake_ai::error_reply(FakeAiWire::Anthropic, 401, "invalid x-api-key: sk-ant-secret-1"));
        auto answer = ask(connect(provider, "anthropic", "sk-ant-secret-1"), new_chat_request("m", std::nullopt, "Hi", 16));
        ASSERT_TRUE(answer.is_error());
        EXPECT_EQ(ai_error_display(answer.error()),
            "The provider refused the key. Check it was copied in full. (invalid x-api-key: [key])");
    }
}

TEST_F(ChatCallTest, ASilentProviderRunsOutOfTime)
{
    FakeAiProvider provider;
    provider.script(fake_ai::silent_reply());
    provider.script(fake_ai::cut_short_reply(fake_ai::openai_chat_body({})));
    provider.script(fake_ai::silent_reply());
    auto ai = connect(provider, "ollama", std::nullopt);
    ai.timeout = 300ms;
    auto answer = ask(ai, new_chat_request("m", std::nullopt, "Hi", 16));
    ASSERT_TRUE(answer.is_error());
    EXPECT_EQ(ai_error_display(answer.error()), "Could not reach the provider: no answer in time");
    EXPECT_EQ(provider.requests().size(), 3u);
    EXPECT_TRUE(usage_rows().empty());
}

TEST_F(ChatCallTest, AnHttpsProviderIsTrustedOnlyThroughItsAnchors)
{
    testing::TestCertificates const certificates;
    ASSERT_TRUE(certificates.made());
    FakeAiProvider provider({ .tls = certificates.identity() });
    auto const ai = connect(provider, "openai", "sk-1");
    auto const request = new_chat_request("gpt-x", std::nullopt, "Hi", 16);

    auto refused = ask(ai, request);
    ASSERT_TRUE(refused.is_error());
    EXPECT_EQ(ai_error_display(refused.error()),
        "Could not reach the provider: connection refused (is the provider or local model running?)");

    auto trusting = network();
    trusting.http.extra_trust_anchors = certificates.ca();
    auto answer = testing::run_task(runtime, chat_completion(trusting, 2s, data, ai, request, "job"));
    ASSERT_TRUE(answer.has_value());
    ASSERT_FALSE(answer->is_error()) << ai_error_display(answer->error());
    EXPECT_EQ((*answer)->response.text, "ready");
    EXPECT_EQ(usage_rows().size(), 1u);
}

asio::awaitable<void> call_into(std::shared_ptr<std::atomic<bool>> answered, AiNetwork network,
    std::shared_ptr<DataState> data, ResolvedAi ai)
{
    auto asking = chat_completion(
        std::move(network), 10s, std::move(data), std::move(ai), new_chat_request("m", std::nullopt, "Hi", 16), "job");
    auto answer = co_await std::move(asking);
    answered->store(!answer.is_error());
}

TEST_F(ChatCallTest, ACancelledCallWritesNoRow)
{
    struct Case {
        std::string what;
        ScriptedReply first;
    };
    // Cancelled while the request is unanswered, and while waiting (on a real ten-second timer) to retry.
    std::vector<Case> const cases {
        { "in flight", fake_ai::silent_reply() },
        { "waiting", fake_ai::error_reply(FakeAiWire::OpenAi, 503, "busy") },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        FakeAiProvider provider;
        provider.script(c.first);
        auto answered = std::make_shared<std::atomic<bool>>(false);
        auto task = spawn_cancellable(runtime, "chat",
            call_into(answered, AiNetwork { runtime }, data, connect(provider, "ollama", std::nullopt)));
        ASSERT_TRUE(testing::wait_until([&] { return provider.requests().size() == 1; }, 5s));
        task.cancel();
        ASSERT_TRUE(testing::wait_until([&] { return task.is_finished(); }, 5s));
        EXPECT_FALSE(answered->load());
        EXPECT_EQ(provider.requests().size(), 1u);
        EXPECT_TRUE(usage_rows().empty());
    }
}

TEST(ChatRequestTest, TokenLimitRaisesOnlyGeminiThree)
{
    struct Case {
        std::string preset;
        std::string model;
        std::uint32_t budget;
        std::uint32_t limit;
    };
    std::vector<Case> const cases {
        { "gemini", "gemini-3-pro-preview", 1000, 3048 },
        { "gemini", "models/models/gemini-3-flash", 1000, 3048 },
        { "gemini", "gemini-2.5-flash", 1000, 1000 },
        { "gemini", "Gemini-3", 1000, 1000 },
        { "openrouter", "gemini-3-pro", 1000, 1000 },
        { "gemini", "gemini-3", 4294967295u, 2047 },
    };
    for (auto const& c : cases)
        EXPECT_EQ(chat_token_limit(new_chat_request(c.model, std::nullopt, "x", c.budget), c.preset), c.limit) << c.model;

    auto const request = new_chat_request("m", "sys", "question", 16);
    ASSERT_EQ(request.messages.size(), 1u);
    EXPECT_EQ(request.messages[0].role, "user");
    EXPECT_EQ(request.messages[0].content, "question");
    EXPECT_EQ(request.system, "sys");
}

TEST(ChatCostTest, FirstRuleThatAppliesGivesTheCost)
{
    ChatResponse response {
        .text = "x", .model = "m", .in_tokens = 1000, .out_tokens = 500, .reported_cost_usd = {}, .no_text = {}
    };
    Price const price { 1.25, 10 };
    EXPECT_DOUBLE_EQ(chat_cost(response, false, price).value_or(-1), 0.00625);
    EXPECT_EQ(chat_cost(response, false, std::nullopt), std::nullopt);
    EXPECT_EQ(chat_cost(response, true, price), 0.0);
    response.reported_cost_usd = 0.02;
    EXPECT_EQ(chat_cost(response, true, price), 0.02);

    // A reported figure that is negative or not finite is no figure: the next rule applies.
    constexpr double infinity = std::numeric_limits<double>::infinity();
    struct Reported {
        double reported;
        bool local;
        std::optional<Price> price;
        std::optional<double> cost;
    };
    for (auto const& c : { Reported { -0.5, false, price, 0.00625 }, Reported { -0.5, true, price, 0.0 },
             Reported { std::nan(""), false, price, 0.00625 }, Reported { infinity, false, std::nullopt, std::nullopt },
             Reported { -infinity, true, std::nullopt, 0.0 }, Reported { 0.0, false, price, 0.0 } }) {
        response.reported_cost_usd = c.reported;
        auto const cost = chat_cost(response, c.local, c.price);
        ASSERT_EQ(cost.has_value(), c.cost.has_value()) << c.reported;
        if (c.cost) {
            EXPECT_DOUBLE_EQ(*cost, *c.cost) << c.reported;
        }
    }
    // A price so high that the product overflows gives no cost rather than an infinite one.
    response.reported_cost_usd = std::nullopt;
    EXPECT_EQ(chat_cost(response, false, Price { 1e308, 1e308 }), std::nullopt);

    EXPECT_EQ(stored_token_count(0), 0);
    EXPECT_EQ(stored_token_count(9223372036854775807ull), std::numeric_limits<std::int64_t>::max());
    EXPECT_EQ(stored_token_count(std::numeric_limits<std::uint64_t>::max()), std::numeric_limits<std::int64_t>::max());

    EXPECT_TRUE(read_price(R"({"output":2,"input":1})").has_value());
    EXPECT_EQ(read_price(R"({"input":1,"output":2})")->output, 2.0);
    for (std::string_view bad : { R"({"input":1})", R"({"input":1,"output":null})", R"({"input":"1","output":2})",
             R"({"input":1,"input":1,"output":2})", "null", "" })
        EXPECT_EQ(read_price(bad).has_value(), false) << bad;
}

struct ReadCase {
    std::string what;
    std::string answer;
    std::string text_or_error;
    std::uint64_t in_tokens = 0;
    std::uint64_t out_tokens = 0;
    std::optional<double> cost {};
    std::string model = "asked";
};

void check_reading(AiResult<ChatResponse> const& read, ReadCase const& c)
{
    SCOPED_TRACE(c.what);
    if (read.is_error()) {
        EXPECT_EQ(ai_error_display(read.error()), c.text_or_error);
        // Only an answer without text says so; a caller may take that one as an empty answer.
        auto const* bad = std::get_if<ai_error::BadAnswer>(&read.error().value);
        ASSERT_NE(bad, nullptr);
        auto const no_text = c.text_or_error.find("the model returned no text") != std::string::npos;
        EXPECT_EQ(bad->kind, no_text ? ai_error::BadAnswerKind::NoText : ai_error::BadAnswerKind::Unreadable);
        return;
    }
    EXPECT_EQ(read->text, c.text_or_error);
    EXPECT_EQ(read->model, c.model);
    EXPECT_EQ(read->in_tokens, c.in_tokens);
    EXPECT_EQ(read->out_tokens, c.out_tokens);
    EXPECT_EQ(read->reported_cost_usd, c.cost);
}

constexpr std::string_view unreadable = "The provider sent an answer Welkinor could not read: ";

TEST(ChatAnswerTest, OpenAiCompatibleAnswersAreRead)
{
    auto const no_text = std::string(unreadable) + "the model returned no text (finish_reason: ";
    std::vector<ReadCase> const cases {
        { "full", R"({"model":"m-1","choices":[{"message":{"content":" hi "}}],"usage":{"prompt_tokens":7,)"
                  R"("completion_tokens":2,"cost":0.25}})",
            " hi ", 7, 2, 0.25, "m-1" },
        { "integer cost", R"({"choices":[{"message":{"content":"a"}}],"usage":{"cost":1}})", "a", 0, 0, 1.0 },
        { "odd counts", R"({"choices":[{"message":{"content":"a"}}],"usage":{"prompt_tokens":1.5,"completion_tokens":-3}})",
            "a" },
        { "no usage", R"({"model":7,"choices":[{"message":{"content":"a"}}]})", "a" },
        { "empty choices", R"({"choices":[]})", std::string(unreadable) + "no choices in the answer" },
        { "not an object", R"([1])", std::string(unreadable) + "no choices in the answer" },
        { "null content", R"({"choices":[{"message":{"content":null},"finish_reason":"length"}]})", no_text + "length)" },
        { "spaces", R"({"choices":[{"message":{"content":"  \n"}}]})", no_text + "unknown)" },
        { "parts", R"({"choices":[{"message":{"content":[{"text":"a"}]},"finish_reason":"stop"}]})", no_text + "stop)" },
    };
    for (auto const& c : cases) {
        auto const answer = json::parse(c.answer);
        ASSERT_FALSE(answer.is_error()) << c.what;
        check_reading(read_openai_chat(answer.value(), new_chat_request("asked", std::nullopt, "q", 1)), c);
    }
}

TEST(ChatAnswerTest, AnthropicAnswersAreRead)
{
    auto const no_text = std::string(unreadable) + "the model returned no text (stop_reason: ";
    std::vector<ReadCase> const cases {
        { "blocks around thinking",
            R"({"model":"claude-1","content":[{"type":"text","text":"Hel"},{"type":"thinking","thinking":"hm"},)"
            R"({"type":"text","text":"lo"},{"type":"text"}],"usage":{"input_tokens":9,"output_tokens":4,"cost":3}})",
            "Hello", 9, 4, std::nullopt, "claude-1" },
        { "empty content", R"({"content":[]})", no_text + "unknown)" },
        { "thinking only", R"({"content":[{"type":"thinking","text":"x"}],"stop_reason":"max_tokens"})",
            no_text + "max_tokens)" },
        { "content missing", R"({"stop_reason":"end_turn"})", std::string(unreadable) + "no content in the answer" },
        { "content an object", R"({"content":{"type":"text","text":"a"}})",
            std::string(unreadable) + "no content in the answer" },
    };
    for (auto const& c : cases) {
        auto const answer = json::parse(c.answer);
        ASSERT_FALSE(answer.is_error()) << c.what;
        check_reading(read_anthropic_chat(answer.value(), new_chat_request("asked", std::nullopt, "q", 1)), c);
    }
}

}
}
