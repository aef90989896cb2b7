/*
 * Checks the built-in job registry against a hand-written table of the three built-in jobs. It
 * also checks the raw manifest and skill texts byte by byte, and checks `parse_job_texts`,
 * `job_map` and `job_names` on small inline texts. `must_load_builtin_jobs` turns a load error
 * into a non-fatal failure and returns an empty list, so the size assertions that follow fail
 * instead of reading a missing value. `expected_jobs` is compared index by index with the loaded
 * list, so its order is the registry's order.
 */
#include <gtest/gtest.h>

#include "jobs/registry.h"

namespace welkinor {
namespace {

// Used by every test that needs the shipped definitions; a failed load gives an empty `JobList`,
// which makes the caller's size checks fail cleanly.
JobList must_load_builtin_jobs()
{
    auto jobs = builtin_jobs();
    // gtest evaluates the streamed message only when the expectation fails, so `error()` is read
    // only on an error result.
    EXPECT_FALSE(jobs.is_error()) << jobs.error().text;
    // `release_value()` is reached only on success; on error the empty list stands in so the test
    // keeps running to its own assertions.
    return jobs.is_error() ? JobList {} : jobs.release_value();
}

// One row of the reference table, with one field per value the first test compares. `paragraphs`
// holds the instruction text split at its blank lines, so the table needs no CRLF pairs.
struct ExpectedJob {
    std::string id;
    std::string name;
    std::string description;
    bool uses_ai;
    std::vector<std::string> connectors;
    Schedule default_schedule;
    std::string default_trust;
    std::uint32_t timeout_minutes;
    std::vector<std::string> paragraphs;
};

// Entry i must describe `jobs[i]`: the first test walks both lists by index and asserts equal
// sizes first. The texts test below also hard-codes three entries, and the ai-check test reads
// index 0.
std::vector<ExpectedJob> const expected_jobs {
    {
        "ai-check",
        "AI check",
        "Once a day, asks your AI for one word to make sure it still answers. Sends nothing and costs a fraction of "
        "a cent.",
        true,
        {},
        Daily { "08:00" },
        "ask",
        5,
        {
            "Ask the quick-work model to reply with the single word \"ready\". Record which model answered, how long "
            "it took and what it cost. If the answer is something else, the run still counts as a pass (the AI "
            "answered), but the summary says what came back.",
        },
    },
    {
        "inbox-triage",
        "Inbox triage",
        "Every two hours, sorts your new mail into what needs you, what is worth knowing and what is handled, "
        "drafts replies for you to approve, and sends you a short digest. Nothing is marked read and nothing is "
        "sent without your OK.",
        true,
        { "mail" },
        EveryHours { 2, "07:00", "20:00" },
        "ask",
        20,
        {
            "Needs you: a real person asks the owner something, wants a decision, a document, a payment, a meeting "
            "or an answer, reports a problem, or sets a deadline. Customers, clients, suppliers, colleagues and "
            "accountants usually belong here.",
            "Worth knowing: useful to see but nothing to do: confirmations from people, updates the owner asked for, "
            "a reply that only says thanks to something the owner already settled.",
            "Handled: nothing to do and not worth a look: automated chatter that slipped past the rules, cold sales "
            "pitches, FYI copies.",
            "Replies: short, friendly and plain, in the language the sender wrote in, signed with the owner's first "
            "name if known. Answer only what the email asks. Never invent facts, prices, dates, payments or "
            "promises: where the owner has to decide or check something, write a short holding reply saying they "
            "will come back to it, and keep it to two or three sentences.",
        },
    },
    {
        "invoice-chasing",
        "Invoice chasing",
        "Every morning, finds invoices that are past their due date and drafts a reminder to the customer: "
        "friendly at 3 days, firm at 10, final at 21. You approve each one before it leaves from your own "
        "mailbox. A paid invoice is never chased again.",
        true,
        { "mail", "stripe", "csv" },
        Daily { "09:00" },
        "ask",
        15,
        {
            "Write as a small business owner writing to a customer they want to keep. Short: three to five "
            "sentences. Plain words, no legal threats, no guilt, no exclamation marks. Assume the customer simply "
            "forgot.",
            "Friendly (first reminder): a light nudge. Say the invoice may have slipped through, and thank them if "
            "it is already paid.",
            "Firm (second reminder): still polite, more direct. The invoice is overdue; ask when it will be paid, "
            "and offer to resend it or answer questions if something is unclear.",
            "Final (third reminder): calm and clear. Say this is the last reminder before the owner follows up in "
            "another way, and ask for payment or a reply within seven days.",
        },
    },
};

TEST(BuiltinJobs, ParseToTheirValuesInRegistryOrder)
{
    // A load error already failed inside the helper; the empty list then stops the test at the
    // size assertion.
    auto const jobs = must_load_builtin_jobs();
    ASSERT_EQ(jobs.size(), expected_jobs.size());
    for (std::size_t i = 0; i < jobs.size(); ++i) {
        // Elements are dereferenced, so the list holds pointer-like handles to definitions rather
        // than the definitions themselves.
        auto const& job = *jobs[i];
        auto const& expected = expected_jobs[i];
        // Labels every failure in this iteration with the job id, so a mismatch names the job and
        // not only the index.
        SCOPED_TRACE(expected.id);
        EXPECT_EQ(job.id, expected.id);
        EXPECT_EQ(job.name, expected.name);
        EXPECT_EQ(job.description, expected.description);
        EXPECT_EQ(job.uses_ai, expected.uses_ai);
        EXPECT_EQ(job.connectors, expected.connectors);
        EXPECT_EQ(job.default_schedule, expected.default_schedule);
        EXPECT_EQ(job.default_trust, expected.default_trust);
        EXPECT_EQ(job.timeout_minutes, expected.timeout_minutes);
        // Rebuilds the expected instructions by joining the paragraphs with a blank CRLF line,
        // with no separator before the first or after the last. For inbox-triage's four paragraphs
        // that gives three "\r\n\r\n" separators.
        std::string instructions;
        for (auto const& paragraph : expected.paragraphs)
            instructions += (instructions.empty() ? "" : "\r\n\r\n") + paragraph;
        EXPECT_EQ(job.instructions, instructions);
    }
}

TEST(BuiltinJobs, TextsArePlainAsciiWithCrLfLineEndsAndEndWithOne)
{
    auto const texts = builtin_job_texts();
    // The count of built-in texts is fixed here as well as in the table, so adding a job means
    // updating both.
    ASSERT_EQ(texts.size(), 3u);
    for (auto const& text : texts) {
        // Each built-in has two texts, the manifest and the skill, and both must keep the same
        // byte rules.
        for (auto const part : { text.manifest, text.skill }) {
            // Uses the first 40 characters as the trace label so a failure shows which text it
            // came from without printing it whole.
            SCOPED_TRACE(std::string(part.substr(0, 40)));
            // Every text must end with a line end; a text whose last line lacks CRLF fails here
            // before the byte scan.
            ASSERT_TRUE(part.ends_with("\r\n"));
            for (std::size_t i = 0; i < part.size(); ++i) {
                // Casts through `unsigned char` so a byte above 0x7F compares as large instead of
                // as a negative `char` that would pass the `< 0x80` check.
                auto const byte = static_cast<unsigned char>(part[i]);
                ASSERT_LT(byte, 0x80u) << "at " << i;
                // LF and CR must appear only as a CRLF pair. For example, "a\r\n" passes, "a\n"
                // fails at index 1, and "a\rb" fails at index 1. The `i > 0` and `i + 1 < size`
                // guards keep both lookups inside the text.
                if (byte == '\n') {
                    ASSERT_TRUE(i > 0 && part[i - 1] == '\r') << "bare line feed at " << i;
                }
                if (byte == '\r') {
                    ASSERT_TRUE(i + 1 < part.size() && part[i + 1] == '\n') << "bare carriage return at " << i;
                }
            }
        }
    }
}

TEST(BuiltinJobs, AiCheckManifestNotesThatItNeverSends)
{
    // Index 0 is assumed to be ai-check, matching the first row of `expected_jobs`.
    auto const manifest = builtin_job_texts()[0].manifest;
    // Matches the whole manifest line, including its trailing comment and CRLF, so moving or
    // rewording the comment fails the test.
    EXPECT_NE(manifest.find("default_trust = \"ask\" # it never sends anything\r\n"), std::string_view::npos);
}

TEST(BuiltinJobs, EachBuildMakesNewDefinitions)
{
    // Two separate loads are compared by handle, not by content: every element must differ, so
    // each call builds fresh definitions rather than handing out shared ones.
    auto const first = must_load_builtin_jobs();
    auto const second = must_load_builtin_jobs();
    ASSERT_EQ(first.size(), second.size());
    for (std::size_t i = 0; i < first.size(); ++i)
        EXPECT_NE(first[i], second[i]);
}

TEST(JobTexts, ABrokenTextStopsTheWholeListWithAQuotedMessage)
{
    // The skill text uses bare LF line ends, which `parse_job_texts` accepts; the CRLF rule
    // applies only to the shipped texts.
    constexpr std::string_view skill = "---\nname: X\ndescription: D\n---\n";
    // The first text is valid and the second has a time whose TOML string decodes to "8", a line
    // feed and "pm" in quotes, so one bad entry must fail the whole list.
    BuiltinJobText const texts[] {
        { "id = \"a\"\ndefault_schedule = { type = \"daily\", at = \"08:00\" }\n", skill },
        { "id = \"b\"\ndefault_schedule = { type = \"daily\", at = \"8\\n\\\"pm\\\"\" }\n", skill },
    };
    auto const jobs = parse_job_texts(texts);
    ASSERT_TRUE(jobs.is_error());
    // The inner message is `parse_hhmm`'s text with the time quoted as given. The outer message
    // prefixes it and wraps it in double quotes with the line feed and quotes escaped, which is
    // why the raw string holds a backslash-n and backslash-quotes.
    EXPECT_EQ(jobs.error().text, R"(built-in job definition: "'8\n\"pm\"' is not a time like 08:30")");
}

TEST(JobLookups, MapByIdWithTheLaterOfTwoEqualIdsAndNamesById)
{
    std::string const schedule = "default_schedule = { type = \"daily\", at = \"08:00\" }\n";
    std::string const manifest_a = "id = \"a\"\n" + schedule;
    std::string const manifest_b = "id = \"b\"\n" + schedule;
    // Id "a" appears at indexes 0 and 2 with different skill names, so the lookups must choose
    // between two equal ids.
    BuiltinJobText const texts[] {
        { manifest_a, "---\nname: First A\ndescription: D\n---\n" },
        { manifest_b, "---\nname: B\ndescription: D\n---\n" },
        { manifest_a, "---\nname: Second A\ndescription: D\n---\n" },
    };
    auto const parsed = parse_job_texts(texts);
    // The streamed error text is evaluated only if the assertion fails, so `error()` is not read
    // on success.
    ASSERT_FALSE(parsed.is_error()) << parsed.error().text;
    auto const& jobs = parsed.value();
    ASSERT_EQ(jobs.size(), 3u);

    auto const map = job_map(jobs);
    // Two distinct ids give two map entries; the list itself keeps all three parsed definitions.
    ASSERT_EQ(map.size(), 2u);
    // The later duplicate (index 2) wins in `job_map`, compared by handle identity.
    EXPECT_EQ(map.at("a"), jobs[2]);
    EXPECT_EQ(map.at("b"), jobs[1]);
    // `job_names` follows the same rule: the name comes from the later entry's skill front matter,
    // so "a" maps to "Second A".
    EXPECT_EQ(job_names(jobs), (JobNames { { "a", "Second A" }, { "b", "B" } }));
}

TEST(JobLookups, BuiltinNamesAreTheDisplayNames)
{
    // The display names come from the skill texts and must equal the `name` column of
    // `expected_jobs`.
    EXPECT_EQ(job_names(must_load_builtin_jobs()),
        (JobNames { { "ai-check", "AI check" }, { "inbox-triage", "Inbox triage" },
            { "invoice-chasing", "Invoice chasing" } }));
}

}
}
