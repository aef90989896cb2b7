/*
 * Tests the preset table reply and how AI connection settings resolve into an address, locality,
 * time limit, wire and key. resolve_ai_preset is tested on configs passed in directly.
 * resolve_ai_connection is tested on rows stored through the fixture, with keys held in the
 * credential store. Each failure is matched by its exact text or by how it begins.
 */
#include <gtest/gtest.h>

#include "ai/ai_presets.h"
#include "ai/ai_resolve.h"
#include "ai_fixture.h"

namespace welkinor {
namespace {

using namespace std::chrono_literals;

// Ids and field names are compared as ordered lists, so reordering the table or an entry's fields
// fails the test.
TEST(AiPresetsTest, ReplyListsTheSevenPresetsInTableOrder)
{
    auto const reply = ai_presets();
    ASSERT_FALSE(reply.is_error());
    ASSERT_EQ(reply->size(), 7u);
    std::vector<std::string> ids;
    for (auto const& entry : reply.value()) {
        ids.push_back(entry["id"].get<std::string>());
        std::vector<std::string> keys;
        for (auto const& item : entry.items())
            keys.push_back(item.key());
        EXPECT_EQ(keys, (std::vector<std::string> { "id", "label", "wire", "baseUrl", "needsKey", "local", "keyUrl" }));
        // ollama, lmstudio and custom must carry a null keyUrl; every other preset carries a
        // string.
        bool const has_key_page = entry["id"] != "ollama" && entry["id"] != "lmstudio" && entry["id"] != "custom";
        EXPECT_EQ(entry["keyUrl"].is_string(), has_key_page) << entry.dump();
        EXPECT_EQ(entry["keyUrl"].is_null(), !has_key_page) << entry.dump();
        // anthropic is the only preset on the anthropic wire; every other preset uses the openai
        // one.
        EXPECT_EQ(entry["wire"], entry["id"] == "anthropic" ? "anthropic" : "openai");
    }
    EXPECT_EQ(ids,
        (std::vector<std::string> { "gemini", "openai", "anthropic", "openrouter", "ollama", "lmstudio", "custom" }));
    // Full dumps pin two entries: index 4, a local preset with its default address, and index 6,
    // custom, with an empty address.
    EXPECT_EQ(json::dump(reply.value()[4]),
        R"j({"id":"ollama","label":"Ollama (on this computer)","wire":"openai","baseUrl":"http://127.0.0.1:11434/v1",)j"
        R"j("needsKey":false,"local":true,"keyUrl":null})j");
    EXPECT_EQ(json::dump(reply.value()[6]),
        R"j({"id":"custom","label":"Other (OpenAI-compatible)","wire":"openai","baseUrl":"",)j"
        R"j("needsKey":false,"local":false,"keyUrl":null})j");
}

// A config and key, with the address and locality they should resolve to.
struct ResolveCase {
    std::string_view what;
    AiConfig config;
    std::optional<std::string> key;
    std::string_view base_url;
    bool local;
};

TEST(ResolveAiPresetTest, ResolvesAddressLocalityAndTimeLimit)
{
    // The address is trimmed and loses every trailing slash, and a blank address takes the
    // preset's default. For ollama, locality comes from the preset rather than the host: a LAN
    // address stays local. The scheme is matched without regard to case.
    std::vector<ResolveCase> const cases {
        { "custom loopback with spaces and a slash", { "custom", "  http://127.0.0.1:8080/v1/ " }, std::nullopt,
            "http://127.0.0.1:8080/v1", true },
        { "custom localhost loses every trailing slash", { "custom", "http://localhost:1234/v1//" }, std::nullopt,
            "http://localhost:1234/v1", true },
        { "custom on another computer", { "custom", "http://192.168.1.20:8080/v1" }, std::nullopt,
            "http://192.168.1.20:8080/v1", false },
        { "the preset decides locality for ollama", { "ollama", "http://192.168.1.20:11434/v1" }, std::nullopt,
            "http://192.168.1.20:11434/v1", true },
        { "openai uses its default", { "openai", "" }, "sk-1", "https://api.openai.com/v1", false },
        { "an upper-case scheme is still the web", { "custom", "HTTPS://example.test/v1" }, std::nullopt,
            "HTTPS://example.test/v1", false },
        { "lmstudio default", { "lmstudio", "   " }, std::nullopt, "http://127.0.0.1:1234/v1", true },
    };
    for (auto const& c : cases) {
        auto resolved = resolve_ai_preset(c.config, c.key);
        ASSERT_FALSE(resolved.is_error()) << c.what << ": " << ai_error_display(resolved.error());
        EXPECT_EQ(resolved->preset, c.config.preset) << c.what;
        EXPECT_EQ(resolved->base_url, c.base_url) << c.what;
        EXPECT_EQ(resolved->local, c.local) << c.what;
        // Local connections get 180 seconds and the others 60, so every case also checks its time
        // limit.
        EXPECT_EQ(resolved->timeout, c.local ? 180s : 60s) << c.what;
        EXPECT_EQ(resolved->key, c.key) << c.what;
    }
    // A key passes through untrimmed: " key with spaces " keeps its spaces.
    auto const anthropic = resolve_ai_preset({ "anthropic", "" }, " key with spaces ");
    ASSERT_FALSE(anthropic.is_error());
    EXPECT_EQ(anthropic->wire, AiWire::Anthropic);
    EXPECT_EQ(anthropic->key, " key with spaces ");
}

TEST(ResolveAiPresetTest, CustomIsOnThisComputerOnlyWhenItsHostIsTheLoopback)
{
    struct Case {
        std::string_view address;
        bool local;
    };
    std::vector<Case> const cases {
        { "http://127.0.0.1:8080/v1", true },
        { "http://localhost:1234/v1", true },
        { "http://[::1]:8000/v1", true },
        { "http://LOCALHOST:1234/v1", true },
        { "http://user@localhost/v1", true },
        // A substring is not the host: each of these reaches another computer and is capped.
        { "https://localhost.example.com/v1", false },
        { "https://127.0.0.1.example.com/v1", false },
        { "https://api.example.com/proxy?to=http://127.0.0.1", false },
        { "https://localhost@evil.example/v1", false },
        { "https://example.com/v1#://localhost", false },
        { "http://[::2]:8000/v1", false },
        { "http://127.0.0.2:8080/v1", false },
        { "http://localhost.:8080/v1", false },
        { "http://192.168.1.20:8080/v1", false },
    };
    for (auto const& c : cases) {
        auto resolved = resolve_ai_preset({ "custom", std::string(c.address) }, std::nullopt);
        ASSERT_FALSE(resolved.is_error()) << c.address << ": " << ai_error_display(resolved.error());
        EXPECT_EQ(resolved->local, c.local) << c.address;
        EXPECT_EQ(resolved->timeout, c.local ? 180s : 60s) << c.address;
    }
}

struct RefusalCase {
    std::string_view what;
    AiConfig config;
    std::optional<std::string> key;
    std::string_view text;
};

TEST(ResolveAiPresetTest, RefusesWhatCouldNeverBeCalled)
{
    // Refused: a capitalised id, a blank address, a missing or empty key, and any address without
    // an http or https scheme. That holds even for openai, which has a default of its own.
    std::vector<RefusalCase> const cases {
        { "capitalised id", { "Gemini", "" }, "key", "unknown provider 'Gemini'" },
        { "custom without address", { "custom", "" }, std::nullopt, "this connection has no address" },
        { "custom with spaces only", { "custom", " \t " }, std::nullopt, "this connection has no address" },
        { "anthropic without key", { "anthropic", "" }, std::nullopt, "this provider needs an API key" },
        { "anthropic with empty key", { "anthropic", "" }, "", "this provider needs an API key" },
        { "not the web", { "custom", "file:///etc/passwd" }, std::nullopt,
            "this connection's address must start with http:// or https://" },
        { "a bare slash", { "custom", "/" }, std::nullopt,
            "this connection's address must start with http:// or https://" },
        { "no scheme", { "openai", "api.example.test/v1" }, "key",
            "this connection's address must start with http:// or https://" },
    };
    for (auto const& c : cases) {
        auto resolved = resolve_ai_preset(c.config, c.key);
        ASSERT_TRUE(resolved.is_error()) << c.what;
        // release_error moves the error out of the result so ai_error_text can consume it.
        EXPECT_EQ(ai_error_text(resolved.release_error()), c.text) << c.what;
    }
}

class ResolveAiConnectionTest : public testing::AiDataTest { };

TEST_F(ResolveAiConnectionTest, ReadsConfigAndKeyOfAnAiConnection)
{
    // An extra "model" field in the config does not stop resolution, and an empty baseUrl takes
    // openrouter's default address.
    auto const id = add("ai", R"({"preset":"openrouter","baseUrl":"","model":"ignored"})", "sk-or-123");
    auto resolved = resolve_ai_connection(*data, id);
    ASSERT_FALSE(resolved.is_error()) << ai_error_display(resolved.error());
    EXPECT_EQ(resolved->base_url, "https://openrouter.ai/api/v1");
    EXPECT_EQ(resolved->key, "sk-or-123");
    EXPECT_FALSE(resolved->local);
}

TEST_F(ResolveAiConnectionTest, EachFailureHasItsText)
{
    // Each id is set up for one failure: a mail connection, a config without baseUrl, a config
    // naming preset twice, no key, and a key removed from the store after it was added.
    auto const mail = add("mail", R"({"preset":"openai","baseUrl":""})", "pw");
    auto const only_preset = add("ai", R"({"preset":"openai"})", "sk");
    auto const twice = add("ai", R"({"preset":"openai","preset":"custom","baseUrl":""})", "sk");
    auto const keyless = add("ai", R"({"preset":"anthropic","baseUrl":""})", std::nullopt);
    auto const removed_key = add("ai", R"({"preset":"gemini","baseUrl":""})", "AIza-1");
    ASSERT_FALSE(store->remove(testing::own_entry_name(*data, removed_key)).is_error());

    struct Case {
        std::int64_t id;
        std::string_view starts_with;
    };
    // The missing id 999 and the mail connection get the same "no longer exists" text, so a
    // connection of another kind is treated as absent. Matching uses starts_with because parse
    // errors may continue past these words.
    std::vector<Case> const cases {
        { 999, "that AI connection no longer exists; pick one under AI" },
        { mail, "that AI connection no longer exists; pick one under AI" },
        { only_preset, "missing field `baseUrl`" },
        { twice, "duplicate field `preset`" },
        { keyless, "this provider needs an API key" },
        { removed_key, "this provider needs an API key" },
    };
    for (auto const& c : cases) {
        auto resolved = resolve_ai_connection(*data, c.id);
        ASSERT_TRUE(resolved.is_error()) << c.id;
        EXPECT_TRUE(ai_error_text(resolved.release_error()).starts_with(c.starts_with)) << c.starts_with;
    }

    // ollama needs no key, yet its stored key is still read, so a failing store surfaces with its
    // own text unchanged.
    auto const with_key = add("ai", R"({"preset":"ollama","baseUrl":""})", "local-key");
    store->fail_with(Error { "the keyring is locked" });
    auto const locked = resolve_ai_connection(*data, with_key);
    ASSERT_TRUE(locked.is_error());
    EXPECT_EQ(ai_error_display(locked.error()), "the keyring is locked");
}

}
}
