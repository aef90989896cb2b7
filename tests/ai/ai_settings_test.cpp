#include <cmath>
#include <cstdlib>
#include <ctime>
#include <limits>

#include <gtest/gtest.h>

#include "ai/ai_settings.h"
#include "ai_fixture.h"

namespace welkinor {
namespace {

constexpr double infinity = std::numeric_limits<double>::infinity();
constexpr double not_a_number = std::numeric_limits<double>::quiet_NaN();

// SQLite's 'localtime' follows TZ once tzset has read it.
class FixedZone {
public:
    explicit FixedZone(char const* zone)
    {
        if (auto const* before = std::getenv("TZ"))
            m_before = before;
        ::setenv("TZ", zone, 1);
        ::tzset();
    }
    ~FixedZone()
    {
        if (m_before)
            ::setenv("TZ", m_before->c_str(), 1);
        else
            ::unsetenv("TZ");
        ::tzset();
    }
    FixedZone(FixedZone const&) = delete;
    FixedZone& operator=(FixedZone const&) = delete;

private:
    std::optional<std::string> m_before;
};

class AiSettingsTest : public testing::AiDataTest {
protected:
    // `at` is an SQL expression giving the stored UTC time.
    void record_usage(std::optional<double> cost, std::int64_t in, std::int64_t out,
        std::string_view at = "strftime('%Y-%m-%dT%H:%M:%fZ','now')")
    {
        auto const sql = fmt::format(
            "INSERT INTO ai_usage(provider, model, in_tokens, out_tokens, cost_usd, at) VALUES ('openai', 'm', ?1, ?2, ?3, {})",
            at);
        auto const inserted = data->db.with([&](Database& db) { return db.execute(sql, in, out, cost); });
        ASSERT_FALSE(inserted.is_error()) << inserted.error().text;
    }

    MonthSpend spend()
    {
        auto read = month_ai_spend(*data);
        EXPECT_FALSE(read.is_error()) << read.error().text;
        return read.is_error() ? MonthSpend {} : read.value();
    }

    std::string settings_reply()
    {
        auto reply = ai_settings(*data);
        EXPECT_FALSE(reply.is_error()) << reply.error().text;
        return reply.is_error() ? "" : json::dump(reply.value());
    }
};

TEST(CapTextTest, ShortestDecimalWithoutExponent)
{
    struct Case {
        double value;
        std::string_view text;
    };
    std::vector<Case> const cases {
        { 10, "10" }, { 12.5, "12.5" }, { 0, "0" }, { -0.0, "0" }, { 0.1, "0.1" }, { 1e-7, "0.0000001" },
        { 1e21, "1000000000000000000000" }, { 25.99, "25.99" },
    };
    for (auto const& c : cases) {
        EXPECT_EQ(cap_text(c.value), c.text);
        EXPECT_EQ(parse_decimal(c.text), c.value == 0 ? 0.0 : c.value);
    }
}

TEST(CapTextTest, ReadsOnlyAWholeNumberText)
{
    EXPECT_EQ(parse_decimal("+5"), 5.0);
    EXPECT_EQ(parse_decimal("-1.5"), -1.5);
    EXPECT_EQ(parse_decimal("2e1"), 20.0);
    for (std::string_view bad : { " 25", "25 ", "", "abc", "5$", "+-5", "0x10" })
        EXPECT_EQ(parse_decimal(bad), std::nullopt) << bad;
}

TEST_F(AiSettingsTest, CapIsStoredReadAndRemoved)
{
    EXPECT_EQ(settings_reply(),
        R"({"fast":null,"strong":null,"spend":{"month":{"knownUsd":0.0,"calls":0,"unknownPriceCalls":0,)"
        R"("inTokens":0,"outTokens":0},"capUsd":null}})");

    ASSERT_FALSE(ai_set_cap(*data, 25.0).is_error());
    EXPECT_EQ(setting(monthly_cap_setting), "25");
    EXPECT_EQ(spend().cap, 25.0);
    EXPECT_NE(settings_reply().find(R"("capUsd":25.0)"), std::string::npos) << settings_reply();

    for (double const refused : { -1.0, -0.01, infinity, not_a_number }) {
        auto const set = ai_set_cap(*data, refused);
        ASSERT_TRUE(set.is_error());
        EXPECT_EQ(set.error().text, "the cap must be a positive amount");
        EXPECT_EQ(setting(monthly_cap_setting), "25");
    }

    ASSERT_FALSE(ai_set_cap(*data, 0.0).is_error());
    EXPECT_EQ(setting(monthly_cap_setting), "0");
    EXPECT_EQ(spend().cap, 0.0);

    ASSERT_FALSE(ai_set_cap(*data, std::nullopt).is_error());
    EXPECT_EQ(setting(monthly_cap_setting), std::nullopt);
    EXPECT_EQ(spend().cap, std::nullopt);
    ASSERT_FALSE(ai_set_cap(*data, std::nullopt).is_error());

    put_setting(monthly_cap_setting, " 25");
    EXPECT_EQ(spend().cap, std::nullopt);
}

TEST_F(AiSettingsTest, SpendSumsThisMonthsCallsAndCountsTheUnpriced)
{
    record_usage(0.01, 100, 20);
    record_usage(std::nullopt, 5, 7);
    record_usage(0.02, 1, 1);
    // Last year: left out.
    record_usage(9.0, 1000, 1000, "strftime('%Y-%m-%dT%H:%M:%fZ','now','-1 year')");

    auto const month = spend();
    EXPECT_NEAR(month.known_usd, 0.03, 1e-12);
    EXPECT_EQ(month.calls, 3);
    EXPECT_EQ(month.unpriced_calls, 1);
    EXPECT_EQ(month.in_tokens, 106);
    EXPECT_EQ(month.out_tokens, 28);
    EXPECT_NE(settings_reply().find(R"("calls":3,"unknownPriceCalls":1,"inTokens":106,"outTokens":28})"),
        std::string::npos);
}

TEST_F(AiSettingsTest, TheMonthIsTheLocalCalendarMonth)
{
    // Half an hour either side of the local month's start, stored in UTC as the chat call stores them.
    auto const before = "strftime('%Y-%m-%dT%H:%M:%fZ','now','localtime','start of month','utc','-30 minutes')";
    auto const after = "strftime('%Y-%m-%dT%H:%M:%fZ','now','localtime','start of month','utc','+30 minutes')";
    {
        // Two hours ahead of UTC: the later call was made at 22:30 UTC on the last day of the UTC month.
        FixedZone const zone("Etc/GMT-2");
        record_usage(1.0, 1, 1, before);
        record_usage(2.0, 1, 1, after);
        auto const month = spend();
        EXPECT_EQ(month.calls, 1);
        EXPECT_EQ(month.known_usd, 2.0);
    }
    {
        // The same two moments seen from UTC both fall in the month before.
        FixedZone const zone("UTC");
        EXPECT_EQ(spend().calls, 0);
    }
}

TEST_F(AiSettingsTest, PriceIsStoredWholeOrRemoved)
{
    ASSERT_FALSE(ai_set_price(*data, "openai", "gpt-4.1-mini", 1.25, 10.0).is_error());
    auto const stored = setting("price.openai.gpt-4.1-mini");
    ASSERT_TRUE(stored);
    auto const price = json::parse(*stored).value();
    EXPECT_EQ(json::dump(price), R"({"input":1.25,"output":10.0})");
    EXPECT_TRUE(stored->starts_with(R"({"input":)"));

    for (auto const& [input, output] : { std::pair { -1.0, 2.0 }, std::pair { 1.0, -0.5 }, std::pair { not_a_number, 1.0 } }) {
        auto const refused = ai_set_price(*data, "openai", "gpt-4.1-mini", input, output);
        ASSERT_TRUE(refused.is_error());
        EXPECT_EQ(refused.error().text, "prices cannot be negative");
        EXPECT_EQ(setting("price.openai.gpt-4.1-mini"), stored);
    }

    ASSERT_FALSE(ai_set_price(*data, "openai", "gpt-4.1-mini", 1.25, std::nullopt).is_error());
    EXPECT_EQ(setting("price.openai.gpt-4.1-mini"), std::nullopt);

    ASSERT_FALSE(ai_set_price(*data, "not-a-preset", "x", 0.0, 0.0).is_error());
    EXPECT_EQ(setting("price.not-a-preset.x"), R"({"input":0.0,"output":0.0})");
}

TEST_F(AiSettingsTest, RoleIsStoredOnlyForAConnectionThatResolves)
{
    auto const openai = add("ai", R"({"preset":"openai","baseUrl":""})", "sk-1");
    ASSERT_FALSE(ai_set_role(*data, "fast", openai, "a-model-nobody-offers").is_error());
    auto const stored = R"({"connectionId":)" + std::to_string(openai) + R"(,"model":"a-model-nobody-offers"})";
    EXPECT_EQ(setting("ai.role.fast"), stored);
    EXPECT_EQ(setting("ai.role.strong"), std::nullopt);

    auto const local = add("ai", R"({"preset":"ollama","baseUrl":""})", std::nullopt);
    ASSERT_FALSE(ai_set_role(*data, "strong", local, "").is_error());
    EXPECT_NE(settings_reply().find(R"("strong":{"connectionId":)" + std::to_string(local) + R"(,"model":""})"),
        std::string::npos);

    ASSERT_FALSE(store->remove("connection-" + std::to_string(openai)).is_error());
    auto const keyless = ai_set_role(*data, "fast", openai, "other");
    ASSERT_TRUE(keyless.is_error());
    EXPECT_EQ(keyless.error().text, "this provider needs an API key");
    EXPECT_EQ(setting("ai.role.fast"), stored);

    auto const gone = ai_set_role(*data, "fast", 4242, "m");
    ASSERT_TRUE(gone.is_error());
    EXPECT_EQ(gone.error().text, "that AI connection no longer exists; pick one under AI");
    EXPECT_EQ(setting("ai.role.fast"), stored);
}

TEST_F(AiSettingsTest, UnreadableRoleSettingsShowAsNoChoice)
{
    for (std::string_view text : { "null", "{}", "not json", R"({"connectionId":1,"model":"m"} x)" }) {
        put_setting("ai.role.fast", text);
        EXPECT_TRUE(settings_reply().starts_with(R"({"fast":null,)")) << text;
    }
}

}
}
