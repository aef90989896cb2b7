/*
 * Tests the AI connection checks against a fake provider. model_ids turns a parsed model-list
 * answer into ids. list_ai_models sends one GET for a stored connection and returns its ids or an
 * error that can be displayed. test_ai_connection sends a short chat request and records usage
 * only when it succeeds. The fixture stores a connection with add_ai, then models or test runs the
 * matching coroutine to the end on the test runtime, and the fake provider keeps each request so
 * its target, headers and body can be checked afterwards.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ai/connection_check.h"
#include "chat_fixture.h"
#include "core/text.h"

namespace welkinor {
namespace {

using testing::FakeAiProvider;
using testing::FakeAiWire;
using testing::ScriptedReply;
namespace fake_ai = testing::fake_ai;

using Ids = std::vector<std::string>;

// For the OpenAI wire, entries without a string id are dropped and every leading "models/" is
// stripped, so "models/models/b" becomes "b" and "models/" becomes the empty id. The ids are then
// sorted by byte value, which puts "A" before "b", and duplicates are removed. The Anthropic wire
// drops the same non-string entries but keeps the rest unchanged and in the order given.
TEST(ModelIdsTest, OpenAiCompatibleListsAreCleanedAnthropicListsKeptAsGiven)
{
    auto const answer = json::parse(
        R"({"data":[{"id":"models/x1"},{"id":"b"},{"id":"x1"},{"id":"A"},{"name":"no id"},{"id":7},{"id":null},)"
        R"("not an object",{"id":"models/models/b"},{"id":"models/"}]})");
    ASSERT_FALSE(answer.is_error());
    EXPECT_EQ(model_ids(AiWire::OpenAi, answer.value()), (Ids { "", "A", "b", "x1" }));
    EXPECT_EQ(model_ids(AiWire::Anthropic, answer.value()),
        (Ids { "models/x1", "b", "x1", "A", "models/models/b", "models/" }));

    // An answer whose "data" is missing, is an object instead of an array, or sits inside a
    // top-level array or null gives an empty list, not an error.
    for (std::string_view empty : { R"({"object":"list"})", R"({"data":{"id":"a"}})", R"([{"id":"a"}])", "null" }) {
        auto const parsed = json::parse(empty);
        ASSERT_FALSE(parsed.is_error());
        EXPECT_TRUE(model_ids(AiWire::OpenAi, parsed.value()).empty()) << empty;
    }
}

class ConnectionCheckTest : public testing::AiCallTest {
protected:
    // Stores an "ai" connection whose config points the preset at the fake provider's base URL,
    // with an optional key, and returns the new row's id.
    std::int64_t add_ai(FakeAiProvider const& provider, std::string preset, std::optional<std::string_view> key)
    {
        return add("ai", ai_config_json(AiConfig { std::move(preset), provider.base_url() }), key);
    }

    AiResult<Ids> models(std::int64_t id)
    {
        // run_task yields nothing when the coroutine did not finish, and that case becomes an
        // OtherError so the caller still gets an AiResult to inspect.
        auto listed = testing::run_task(runtime, list_ai_models(network(), data, id));
        if (!listed)
            return ai_error::OtherError { "the list did not finish" };
        return std::move(*listed);
    }

    AiResult<ChatAnswer> test(std::int64_t id, std::string model)
    {
        auto answered = testing::run_task(runtime, test_ai_connection(network(), data, id, std::move(model)));
        if (!answered)
            return ai_error::OtherError { "the test did not finish" };
        return std::move(*answered);
    }
};

TEST_F(ConnectionCheckTest, ModelListIsOneGetWithTheConnectionsHeaders)
{
    // The OpenAI-compatible preset strips the prefix and the duplicate, so three listed models
    // give two sorted ids.
    FakeAiProvider local({ .models = { "models/llama3.2", "gemma3", "gemma3" } });
    auto listed = models(add_ai(local, "ollama", std::nullopt));
    ASSERT_FALSE(listed.is_error()) << ai_error_display(listed.error());
    EXPECT_EQ(listed.value(), (Ids { "gemma3", "llama3.2" }));

    // The Anthropic list keeps the provider's order, so claude-b stays before claude-a.
    FakeAiProvider anthropic({ .wire = FakeAiWire::Anthropic, .models = { "claude-b", "claude-a" } });
    listed = models(add_ai(anthropic, "anthropic", "sk-ant"));
    ASSERT_FALSE(listed.is_error()) << ai_error_display(listed.error());
    EXPECT_EQ(listed.value(), (Ids { "claude-b", "claude-a" }));

    // The keyless local connection sends neither Authorization nor Content-Type, only the product
    // User-Agent.
    auto const local_request = local.requests().at(0);
    EXPECT_EQ(local_request.method, "GET");
    EXPECT_EQ(local_request.target, "/v1/models");
    EXPECT_EQ(local_request.header("Authorization"), std::nullopt);
    EXPECT_EQ(local_request.header("Content-Type"), std::nullopt);
    EXPECT_EQ(local_request.header("User-Agent"), "Welkinor/0.1.0");

    auto const anthropic_request = anthropic.requests().at(0);
    // Anthropic asks for up to 100 models and sends the key in x-api-key together with a version
    // header, never as Authorization.
    EXPECT_EQ(anthropic_request.target, "/v1/models?limit=100");
    EXPECT_EQ(anthropic_request.header("anthropic-version"), "2023-06-01");
    EXPECT_EQ(anthropic_request.header("x-api-key"), "sk-ant");
    EXPECT_EQ(anthropic_request.header("Authorization"), std::nullopt);
}

TEST_F(ConnectionCheckTest, ModelListFailuresAreShownAfterOneRequest)
{
    struct Case {
        std::string what;
        ScriptedReply reply;
        std::string shown;
        bool shown_is_prefix = false;
    };
    // shown_is_prefix covers the unreadable-answer case, whose fixed sentence is followed by
    // parser detail that is only checked to be non-empty.
    std::vector<Case> const cases {
        { "401", fake_ai::error_reply(FakeAiWire::OpenAi, 401, "Incorrect API key provided"),
            "The provider refused the key. Check it was copied in full. (Incorrect API key provided)" },
        { "503", fake_ai::error_reply(FakeAiWire::OpenAi, 503, "overloaded"),
            "The provider had a problem (HTTP 503); try again later. (overloaded)" },
        { "HTML 200", ScriptedReply { 200, {}, "<html>hello</html>" },
            "The provider sent an answer Welkinor could not read: ", true },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        FakeAiProvider provider;
        provider.script(c.reply);
        auto listed = models(add_ai(provider, "openai", "sk-1"));
        ASSERT_TRUE(listed.is_error());
        auto const shown = ai_error_display(listed.error());
        if (c.shown_is_prefix)
            EXPECT_TRUE(shown.starts_with(c.shown) && shown.size() > c.shown.size()) << shown;
        else
            EXPECT_EQ(shown, c.shown);
        // Each failure, 503 included, comes after exactly one request, so listing models is not
        // retried.
        EXPECT_EQ(provider.requests().size(), 1u);
    }

    // A "mail" row is not an AI connection, so listing by its id fails as if the AI connection
    // were gone.
    auto const mail = add("mail", "{}", std::nullopt);
    auto listed = models(mail);
    ASSERT_TRUE(listed.is_error());
    EXPECT_EQ(ai_error_display(listed.error()), "that AI connection no longer exists; pick one under AI");
}

TEST_F(ConnectionCheckTest, ASuccessfulTestIsRecordedAsAConnectionTest)
{
    FakeAiProvider provider;
    // The scripted reply pads its text with whitespace and reports a model name that differs from
    // the one asked for.
    provider.script(fake_ai::chat_reply(FakeAiWire::OpenAi, { .text = " ready\n", .model = "gemma3:4b", .in_tokens = 20, .out_tokens = 2 }));
    auto answer = test(add_ai(provider, "lmstudio", std::nullopt), "gemma3");
    ASSERT_FALSE(answer.is_error()) << ai_error_display(answer.error());

    // The probe is a fixed one-word prompt capped at 16 tokens that names the requested model
    // (gemma3), not the reported one; the keys are dumped in sorted order.
    EXPECT_EQ(provider.requests().at(0).body,
        R"({"max_tokens":16,"messages":[{"content":"Reply with the single word: ready","role":"user"}],"model":"gemma3"})");
    // The usage row takes the reported model "gemma3:4b", the preset as provider, the token counts
    // and a cost of 0.0.
    EXPECT_EQ(usage_rows(), (std::vector<testing::UsageRow> { { "connection-test", "lmstudio", "gemma3:4b", 20, 2, 0.0 } }));

    auto reply = chat_answer_reply(answer.value());
    // Elapsed time varies from run to run, so it is zeroed before the dump is compared; the text "
    // ready\n" comes back untrimmed.
    reply["ms"] = 0;
    EXPECT_EQ(json::dump(reply),
        R"({"response":{"text":" ready\n","model":"gemma3:4b","inTokens":20,"outTokens":2,"reportedCostUsd":null},)"
        R"("costUsd":0.0,"ms":0})");
}

TEST_F(ConnectionCheckTest, AFailedTestWritesNoRow)
{
    FakeAiProvider provider;
    provider.script(fake_ai::error_reply(FakeAiWire::OpenAi, 404, "model 'nope' not found"));
    // A 404 gives the unknown-model sentence, and the failed probe adds no usage row.
    auto answer = test(add_ai(provider, "ollama", std::nullopt), "nope");
    ASSERT_TRUE(answer.is_error());
    EXPECT_EQ(ai_error_display(answer.error()), "The provider does not know this model name. (model 'nope' not found)");
    EXPECT_TRUE(usage_rows().empty());
}

}
}
