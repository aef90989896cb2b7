/*
 * Tests the AI settings: the monthly cap and its decimal text, the spend summary of the current
 * local month, per-model prices and role choices. Usage rows go straight into ai_usage with an SQL
 * time expression. Results are read back through month_ai_spend or the JSON reply of ai_settings.
 * Zone-sensitive cases either pass a fixed instant and zone, or set TZ for the whole process
 * through FixedZone.
 */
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
    // Saves any previous TZ so the destructor can restore it; tzset makes the C library read the
    // new value.
    explicit FixedZone(char const* zone)
    {
        if (auto const* before = std::getenv("TZ"))
            m_before = before;
        ::setenv("TZ", zone, 1);
        ::tzset();
    }
    // TZ is process-wide, so it is restored, or unset when it was absent, to keep the change from
    // shifting later tests.
    ~FixedZone()
    {
        if (m_before)
            ::setenv("TZ", m_before->c_str(), 1);
        else
            ::unsetenv("TZ");
        ::tzset();
    }
    // Copying is deleted so the restore cannot run twice.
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
        // at is pasted into the SQL text while tokens and cost are bound. A nullopt cost is an
        // unpriced call, counted in unpriced_calls below.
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
        // After a failed read the EXPECT has recorded the error; an empty MonthSpend lets the test
        // continue.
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
    // cap_text writes the shortest decimal with no exponent: 1e-7 becomes 0.0000001, 1e21 becomes
    // twenty-two digits, and -0.0 becomes "0". parse_decimal then reads each text back to the
    // value.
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
    // Signs and exponents are read, but any space, unit, hex prefix or doubled sign makes the
    // whole text unreadable.
    EXPECT_EQ(parse_decimal("+5"), 5.0);
    EXPECT_EQ(parse_decimal("-1.5"), -1.5);
    EXPECT_EQ(parse_decimal("2e1"), 20.0);
    for (std::string_view bad : { " 25", "25 ", "", "abc", "5$", "+-5", "0x10" })
        EXPECT_EQ(parse_decimal(bad), std::nullopt) << bad;
}

TEST_F(AiSettingsTest, CapIsStoredReadAndRemoved)
{
    // With nothing stored, both roles and capUsd are null and every count is zero.
    EXPECT_EQ(settings_reply(),
        R"({"fast":null,"strong":null,"spend":{"month":{"knownUsd":0.0,"calls":0,"unknownPriceCalls":0,)"
        R"("inTokens":0,"outTokens":0},"capUsd":null}})");

    // The cap is stored as its cap_text, "25".
    ASSERT_FALSE(ai_set_cap(*data, 25.0).is_error());
    EXPECT_EQ(setting(monthly_cap_setting), "25");
    EXPECT_EQ(spend().cap, 25.0);
    EXPECT_NE(settings_reply().find(R"("capUsd":25.0)"), std::string::npos) << settings_reply();

    // Negative, infinite and NaN caps are refused and leave "25" in place; zero, just below, is
    // accepted.
    for (double const refused : { -1.0, -0.01, infinity, not_a_number }) {
        auto const set = ai_set_cap(*data, refused);
        ASSERT_TRUE(set.is_error());
        EXPECT_EQ(set.error().text, "the cap must be a positive amount");
        EXPECT_EQ(setting(monthly_cap_setting), "25");
    }

    ASSERT_FALSE(ai_set_cap(*data, 0.0).is_error());
    EXPECT_EQ(setting(monthly_cap_setting), "0");
    EXPECT_EQ(spend().cap, 0.0);

    // nullopt removes the setting, and removing it again when it is already absent is no error.
    ASSERT_FALSE(ai_set_cap(*data, std::nullopt).is_error());
    EXPECT_EQ(setting(monthly_cap_setting), std::nullopt);
    EXPECT_EQ(spend().cap, std::nullopt);
    ASSERT_FALSE(ai_set_cap(*data, std::nullopt).is_error());

    // A stored text with a leading space is not read as a cap, matching parse_decimal's refusal of
    // " 25".
    put_setting(monthly_cap_setting, " 25");
    EXPECT_EQ(spend().cap, std::nullopt);
}

TEST_F(AiSettingsTest, SpendSumsThisMonthsCallsAndCountsTheUnpriced)
{
    // This month gets three calls. Known cost is 0.01 + 0.02 = 0.03, with one call unpriced.
    // Tokens are 100 + 5 + 1 = 106 in and 20 + 7 + 1 = 28 out, so the unpriced call still counts
    // in calls and tokens.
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

TEST_F(AiSettingsTest, TheMonthIsTheLocalCalendarMonthOfTheGivenZone)
{
    struct Case {
        std::string_view what;
        char const* zone;
        std::string_view now;
        std::string_view at;
        bool counted;
    };
    // In UTC+2, 22:00Z on 30 November is local midnight on 1 December, the month of now. In
    // Berlin, March runs from 23:00Z on 28 February (winter time) to 22:00Z on 31 March (summer
    // time). In New York, 03:00Z on 1 December is still 30 November locally, so November lasts
    // until 05:00Z.
    std::vector<Case> const cases {
        // Two hours ahead of UTC: 23:30 UTC on the last day of a month is already the next month.
        { "ahead: late on the last UTC day", "Etc/GMT-2", "2026-12-14T10:00:00Z", "2026-11-30T23:30:00.000Z", true },
        { "ahead: just before local midnight", "Etc/GMT-2", "2026-12-14T10:00:00Z", "2026-11-30T21:59:59.999Z", false },
        { "ahead: at local midnight", "Etc/GMT-2", "2026-12-14T10:00:00Z", "2026-11-30T22:00:00.000Z", true },
        // Berlin is on winter time when March begins and on summer time when it ends.
        { "Berlin: before the 1st", "Europe/Berlin", "2026-03-15T12:00:00Z", "2026-02-28T22:59:59.999Z", false },
        { "Berlin: at the 1st", "Europe/Berlin", "2026-03-15T12:00:00Z", "2026-02-28T23:00:00.000Z", true },
        { "Berlin: last moment", "Europe/Berlin", "2026-03-15T12:00:00Z", "2026-03-31T21:59:59.999Z", true },
        { "Berlin: next month", "Europe/Berlin", "2026-03-15T12:00:00Z", "2026-03-31T22:00:00.000Z", false },
        // Behind UTC: the first UTC hours of a month still belong to the one before.
        { "behind: early on the 1st UTC", "America/New_York", "2026-12-01T03:00:00Z", "2026-12-01T04:59:59.999Z", true },
        { "behind: local midnight", "America/New_York", "2026-12-01T03:00:00Z", "2026-12-01T05:00:00.000Z", false },
        { "behind: now is still November", "America/New_York", "2026-12-01T03:00:00Z", "2026-11-01T04:00:00.000Z", true },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        // The table is emptied for each case, so the count reflects only this case's row.
        ASSERT_FALSE(data->db.with([](Database& db) { return db.exec("DELETE FROM ai_usage"); }).is_error());
        record_usage(2.0, 1, 1, fmt::format("'{}'", c.at));
        auto const now = time::parse_rfc3339(c.now);
        ASSERT_TRUE(now);
        // This overload takes the instant and the zone, so these cases need no change to TZ.
        auto const month = month_ai_spend(*data, *now, *date::locate_zone(c.zone));
        ASSERT_FALSE(month.is_error()) << month.error().text;
        EXPECT_EQ(month->calls, c.counted ? 1 : 0);
        EXPECT_EQ(month->known_usd, c.counted ? 2.0 : 0.0);
    }
}

TEST_F(AiSettingsTest, SpendingMonthFollowsTheProgramsZoneEvenWhenTzIsAPosixRule)
{
    // "XST-3" is three hours ahead of UTC to the C library and SQLite, but names no zone: the
    // program keeps the system's zone for its schedules, and the spending month must agree.
    FixedZone const posix("XST-3");
    // choose_time_zone_from_environment must not adopt the POSIX rule; the assertion requires the
    // zone it picks to be date::current_zone.
    auto const chosen = time::choose_time_zone_from_environment();
    ASSERT_FALSE(chosen.is_error());
    auto const* system = date::current_zone();
    ASSERT_EQ(chosen->zone, system);

    auto const month = time::local_month_of(std::chrono::system_clock::now(), *system);
    auto const stamp = [](time::Instant at) { return fmt::format("'{}'", time::format_db_stamp(at)); };
    // Rows sit 2 hours before the start, at the start, 1 ms before the end, and at the end. The
    // start is inclusive and the end exclusive, so only 2.0 and 4.0 count. Powers of two make the
    // sum of 6.0 show exactly which rows were counted.
    record_usage(1.0, 1, 1, stamp(month.start - std::chrono::hours(2)));
    record_usage(2.0, 1, 1, stamp(month.start));
    record_usage(4.0, 1, 1, stamp(month.end - std::chrono::milliseconds(1)));
    record_usage(8.0, 1, 1, stamp(month.end));
    auto const spent = spend();
    EXPECT_EQ(spent.calls, 2);
    EXPECT_EQ(spent.known_usd, 6.0);
}

TEST_F(AiSettingsTest, TokenSumsBeyondTheSignedRangeStayAtItsEnd)
{
    // Summing max + max in tokens, and max + 3 out tokens, would overflow; both sums stop at the
    // int64 maximum instead of wrapping.
    constexpr auto largest = std::numeric_limits<std::int64_t>::max();
    record_usage(0.5, largest, largest);
    record_usage(0.5, largest, 3);
    auto const month = spend();
    EXPECT_EQ(month.calls, 2);
    EXPECT_EQ(month.in_tokens, largest);
    EXPECT_EQ(month.out_tokens, largest);
    EXPECT_NE(settings_reply().find(R"("inTokens":9223372036854775807,"outTokens":9223372036854775807)"),
        std::string::npos);
}

TEST_F(AiSettingsTest, PriceIsStoredWholeOrRemoved)
{
    // The price is stored under "price.<provider>.<model>" as JSON with input before output.
    ASSERT_FALSE(ai_set_price(*data, "openai", "gpt-4.1-mini", 1.25, 10.0).is_error());
    auto const stored = setting("price.openai.gpt-4.1-mini");
    ASSERT_TRUE(stored);
    auto const price = json::parse(*stored).value();
    EXPECT_EQ(json::dump(price), R"({"input":1.25,"output":10.0})");
    EXPECT_TRUE(stored->starts_with(R"({"input":)"));

    // A negative or NaN amount on either side is refused, and the stored price stays as it was.
    for (auto const& [input, output] : { std::pair { -1.0, 2.0 }, std::pair { 1.0, -0.5 }, std::pair { not_a_number, 1.0 } }) {
        auto const refused = ai_set_price(*data, "openai", "gpt-4.1-mini", input, output);
        ASSERT_TRUE(refused.is_error());
        EXPECT_EQ(refused.error().text, "prices cannot be negative");
        EXPECT_EQ(setting("price.openai.gpt-4.1-mini"), stored);
    }

    // With one amount absent, the price is removed.
    ASSERT_FALSE(ai_set_price(*data, "openai", "gpt-4.1-mini", 1.25, std::nullopt).is_error());
    EXPECT_EQ(setting("price.openai.gpt-4.1-mini"), std::nullopt);

    // Price provider ids are not checked against the preset table.
    ASSERT_FALSE(ai_set_price(*data, "not-a-preset", "x", 0.0, 0.0).is_error());
    EXPECT_EQ(setting("price.not-a-preset.x"), R"({"input":0.0,"output":0.0})");
}

TEST_F(AiSettingsTest, PriceAndRoleTextsAreBounded)
{
    auto const huge = std::string(10'000'000, 'm');
    struct Case {
        std::string_view what;
        std::string preset;
        std::string model;
        std::string text;
    };
    std::vector<Case> const cases {
        { "10 MB model id", "openai", huge, "the model id is too long (at most 256 characters)" },
        { "10 MB provider id", huge, "gpt", "the provider id is too long (at most 64 characters)" },
        { "model id one past the bound", "openai", std::string(257, 'm'), "the model id is too long (at most 256 characters)" },
    };
    for (auto const& c : cases) {
        // Removing a price (one amount absent) is refused as well: the key would be as long.
        for (auto const output : { std::optional<double>(2.0), std::optional<double>() }) {
            auto const refused = ai_set_price(*data, c.preset, c.model, 1.0, output);
            ASSERT_TRUE(refused.is_error()) << c.what;
            EXPECT_EQ(refused.error().text, c.text) << c.what;
        }
    }
    // Counts every settings row except data_file.id; zero shows that no refused call wrote a key.
    auto const count = data->db.with([](Database& db) -> Result<std::int64_t> {
        auto statement = TRY(db.prepare("SELECT COUNT(*) FROM settings WHERE key <> 'data_file.id'"));
        TRY(statement.step());
        return statement.i64(0);
    });
    EXPECT_EQ(count.value(), 0);
    // Exactly at both bounds, the price is accepted.
    ASSERT_FALSE(ai_set_price(*data, std::string(64, 'p'), std::string(256, 'm'), 1.0, 2.0).is_error());

    auto const local = add("ai", R"({"preset":"ollama","baseUrl":""})", std::nullopt);
    // A role's model id has the same 256-character bound, and the refusal leaves no role stored.
    auto const role = ai_set_role(*data, "fast", local, huge);
    ASSERT_TRUE(role.is_error());
    EXPECT_EQ(role.error().text, "the model id is too long (at most 256 characters)");
    EXPECT_EQ(setting("ai.role.fast"), std::nullopt);
}

TEST_F(AiSettingsTest, RoleIsStoredOnlyForAConnectionThatResolves)
{
    auto const openai = add("ai", R"({"preset":"openai","baseUrl":""})", "sk-1");
    // Any model name is accepted, even an unknown one; only the connection has to resolve. The
    // stored JSON holds connectionId, then model.
    ASSERT_FALSE(ai_set_role(*data, "fast", openai, "a-model-nobody-offers").is_error());
    auto const stored = R"({"connectionId":)" + std::to_string(openai) + R"(,"model":"a-model-nobody-offers"})";
    EXPECT_EQ(setting("ai.role.fast"), stored);
    EXPECT_EQ(setting("ai.role.strong"), std::nullopt);

    auto const local = add("ai", R"({"preset":"ollama","baseUrl":""})", std::nullopt);
    // An empty model name is stored as given.
    ASSERT_FALSE(ai_set_role(*data, "strong", local, "").is_error());
    EXPECT_NE(settings_reply().find(R"("strong":{"connectionId":)" + std::to_string(local) + R"(,"model":""})"),
        std::string::npos);

    ASSERT_FALSE(store->remove(testing::own_entry_name(*data, openai)).is_error());
    // Once the key is removed, openai no longer resolves, so setting the role fails with the
    // needs-key text and the earlier choice stays.
    auto const keyless = ai_set_role(*data, "fast", openai, "other");
    ASSERT_TRUE(keyless.is_error());
    EXPECT_EQ(keyless.error().text, "this provider needs an API key");
    EXPECT_EQ(setting("ai.role.fast"), stored);

    // An id with no connection behind it is refused the same way and also leaves the stored role.
    auto const gone = ai_set_role(*data, "fast", 4242, "m");
    ASSERT_TRUE(gone.is_error());
    EXPECT_EQ(gone.error().text, "that AI connection no longer exists; pick one under AI");
    EXPECT_EQ(setting("ai.role.fast"), stored);
}

TEST_F(AiSettingsTest, UnreadableRoleSettingsShowAsNoChoice)
{
    // null, an empty object, non-JSON text and JSON followed by trailing text all show as no
    // choice; the reply itself is not an error.
    for (std::string_view text : { "null", "{}", "not json", R"({"connectionId":1,"model":"m"} x)" }) {
        put_setting("ai.role.fast", text);
        EXPECT_TRUE(settings_reply().starts_with(R"({"fast":null,)")) << text;
    }
}

}
}
