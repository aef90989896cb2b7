/*
 * Tests the job setters (switch on or off, schedule, trust level, per-job options) against the
 * fixture's freshly seeded in-memory database. Each test checks the returned Result and then reads
 * the stored columns back through raw SQL with the fixture's text and number helpers. Refused
 * input is expected to come back with an exact message and leave every row as it was. The option
 * tests pass the data state rather than the scheduler state, and they read the settings table
 * rather than the jobs table.
 */
#include <gtest/gtest.h>

#include "jobs/job_settings.h"
#include "jobs/jobs_fixture.h"

namespace welkinor {
namespace {

using JobSettingsTest = testing::JobsTest;

TEST_F(JobSettingsTest, SwitchingOnTwiceKeepsTheFirstSwitchOnTimeAndOffThenOnSetsANewOne)
{
    ASSERT_FALSE(job_set_enabled(*state, "ai-check", true).is_error());
    auto const first = text("SELECT enabled_at FROM jobs WHERE id = 'ai-check'");
    ASSERT_TRUE(first.has_value());
    // Puts a fixed, known value in place of the real switch-on time, so the next step can tell
    // whether switching on again rewrote it.
    must("UPDATE jobs SET enabled_at = '2026-12-01T08:00:00.000Z' WHERE id = 'ai-check'");

    ASSERT_FALSE(job_set_enabled(*state, "ai-check", true).is_error());
    EXPECT_EQ(text("SELECT enabled_at FROM jobs WHERE id = 'ai-check'"), "2026-12-01T08:00:00.000Z");

    // Switching off clears enabled but leaves enabled_at untouched.
    ASSERT_FALSE(job_set_enabled(*state, "ai-check", false).is_error());
    EXPECT_EQ(number("SELECT enabled FROM jobs WHERE id = 'ai-check'"), 0);
    EXPECT_EQ(text("SELECT enabled_at FROM jobs WHERE id = 'ai-check'"), "2026-12-01T08:00:00.000Z");

    ASSERT_FALSE(job_set_enabled(*state, "ai-check", true).is_error());
    EXPECT_EQ(number("SELECT enabled FROM jobs WHERE id = 'ai-check'"), 1);
    // Only an off-to-on change stamps a new time, so the fixed value must now be gone.
    EXPECT_NE(text("SELECT enabled_at FROM jobs WHERE id = 'ai-check'"), "2026-12-01T08:00:00.000Z");
    // Switching one job on must not switch on another seeded job.
    EXPECT_EQ(number("SELECT enabled FROM jobs WHERE id = 'inbox-triage'"), 0);
}

TEST_F(JobSettingsTest, ScheduleIsValidatedThenStoredCompactWithTheTimesAsTyped)
{
    // The blanks around the end time pass validation, and the stored JSON still holds " 9:00 " as
    // typed, with the keys in type, n, from, to order.
    ASSERT_FALSE(job_set_schedule(*state, "invoice-chasing", EveryHours { 3, "08:00", " 9:00 " }).is_error());
    EXPECT_EQ(text("SELECT schedule_json FROM jobs WHERE id = 'invoice-chasing'"),
        R"({"type":"every_hours","n":3,"from":"08:00","to":" 9:00 "})");

    // 18:00 to 08:00 is refused rather than read as a window over midnight.
    auto const refused = job_set_schedule(*state, "invoice-chasing", EveryHours { 2, "18:00", "08:00" });
    ASSERT_TRUE(refused.is_error());
    EXPECT_EQ(refused.error().text, "the start time must be before the end time");
    // A refused schedule leaves the earlier stored one in place.
    EXPECT_EQ(text("SELECT schedule_json FROM jobs WHERE id = 'invoice-chasing'"),
        R"({"type":"every_hours","n":3,"from":"08:00","to":" 9:00 "})");
}

TEST_F(JobSettingsTest, TrustLevelsAreExactAndAutoNeedsTheJobsNameTyped)
{
    struct Case {
        char const* name;
        char const* id;
        char const* trust;
        std::optional<std::string> confirm;
        char const* error; // none: stored
    };
    // The confirmation matches the job's display name after trimming surrounding whitespace, and
    // the match is case-sensitive. A missing confirmation fails the same way. Trust names must
    // match exactly. Levels other than auto ignore the confirmation.
    Case const cases[] {
        { "auto with the name and blanks", "inbox-triage", "auto", " Inbox triage\t", nullptr },
        { "auto with the name in lower case", "inbox-triage", "auto", "inbox triage",
            "To let this job send without asking, type its name exactly: Inbox triage" },
        { "auto without a name", "inbox-triage", "auto", std::nullopt,
            "To let this job send without asking, type its name exactly: Inbox triage" },
        { "another job's name", "invoice-chasing", "auto", "Inbox triage",
            "To let this job send without asking, type its name exactly: Invoice chasing" },
        { "capital letter", "inbox-triage", "Auto", "Inbox triage", "unknown trust level 'Auto'" },
        { "ask ignores the confirmation", "inbox-triage", "ask", "anything", nullptr },
        { "ask-new", "invoice-chasing", "ask-new", std::nullopt, nullptr },
        { "unknown job", "payroll", "ask", std::nullopt, "unknown job 'payroll'" },
    };
    for (auto const& [name, id, trust, confirm, error] : cases) {
        // Resets every row to a sentinel, so an error case can be checked by counting rows that
        // differ from it, including the unknown job that has no row.
        must("UPDATE jobs SET trust = 'before'");
        auto const stored = job_set_trust(*state, id, trust, confirm);
        auto const now_stored = text(fmt::format("SELECT trust FROM jobs WHERE id = '{}'", id));
        if (!error) {
            // The streamed error text is only built when the expectation fails.
            EXPECT_FALSE(stored.is_error()) << name << ": " << stored.error().text;
            EXPECT_EQ(now_stored, trust) << name;
            continue;
        }
        ASSERT_TRUE(stored.is_error()) << name;
        EXPECT_EQ(stored.error().text, error) << name;
        EXPECT_EQ(number("SELECT COUNT(*) FROM jobs WHERE trust <> 'before'"), 0) << name;
    }
}

TEST_F(JobSettingsTest, UnknownJobsChangeNothing)
{
    must("UPDATE jobs SET enabled = 0");
    // Joins every column of every row into one string, so that any change anywhere shows as a
    // difference.
    auto const before = text("SELECT group_concat(id || enabled || schedule_json || trust, '|') FROM jobs");
    for (auto const& result : { job_set_enabled(*state, "payroll", true),
             job_set_schedule(*state, "payroll", Daily { "08:00" }), job_set_trust(*state, "payroll", "ask", {}) }) {
        ASSERT_TRUE(result.is_error());
        EXPECT_EQ(result.error().text, "unknown job 'payroll'");
    }
    EXPECT_EQ(text("SELECT group_concat(id || enabled || schedule_json || trust, '|') FROM jobs"), before);
}

TEST_F(JobSettingsTest, OptionsReadOffUntilStoredAsExactlyOne)
{
    // value() requires success, so an unknown job yields an empty list rather than an error.
    auto const listed = [&](char const* id) { return json::dump(job_options(*state->data, id).value()); };
    EXPECT_EQ(listed("inbox-triage"),
        R"x([{"name":"tidy","label":"Tidy: move receipts, newsletters and notifications into a Welkinor/Handled folder )x"
        R"x((security mail and mail from people always stay in the inbox)","on":false}])x");
    EXPECT_EQ(listed("ai-check"), "[]");
    EXPECT_EQ(listed("payroll"), "[]");

    ASSERT_FALSE(job_set_option(*state->data, "inbox-triage", "tidy", true).is_error());
    // An option is stored in settings under the key job.<id>.<name>, as "1" or "0".
    EXPECT_EQ(text("SELECT value FROM settings WHERE key = 'job.inbox-triage.tidy'"), "1");
    EXPECT_TRUE(job_option_values(*state->data, "inbox-triage").at(0).on);

    ASSERT_FALSE(job_set_option(*state->data, "inbox-triage", "tidy", false).is_error());
    EXPECT_EQ(text("SELECT value FROM settings WHERE key = 'job.inbox-triage.tidy'"), "0");
    EXPECT_FALSE(job_option_values(*state->data, "inbox-triage").at(0).on);

    // Only a stored value of exactly "1" reads as on; "yes" reads as off.
    must("UPDATE settings SET value = 'yes' WHERE key = 'job.inbox-triage.tidy'");
    EXPECT_FALSE(job_option_values(*state->data, "inbox-triage").at(0).on);

    auto const refused = job_set_option(*state->data, "ai-check", "tidy", true);
    ASSERT_TRUE(refused.is_error());
    EXPECT_EQ(refused.error().text, "'ai-check' has no option 'tidy'");
    // text returns "<no row>" for an empty result, which shows that the refusal wrote nothing.
    EXPECT_EQ(text("SELECT value FROM settings WHERE key = 'job.ai-check.tidy'"), "<no row>");
}

}
}
