/*
 * Tests reading a job definition from its job.toml manifest and its SKILL.md text. It covers the
 * defaults a minimal manifest gets, the exact refusal text for each kind of broken manifest or
 * skill, and how the skill's front matter yields the name, description and instructions. Broken
 * manifests are paired with a skill text that is broken too, and the manifest's message is the one
 * reported, so the manifest is judged first. The three table-driven suites run one GoogleTest case
 * per row and take the test name from the row's own name.
 */
#include <gtest/gtest.h>

#include "jobs/job_def.h"

namespace welkinor {
namespace {

// The smallest manifest that parses. The broken cases show that id and default_schedule are the
// only required keys.
constexpr std::string_view minimal_manifest = "id = \"x\"\ndefault_schedule = { type = \"daily\", at = \"08:00\" }\n";
// A well-formed skill text: front matter with name and description, then a one-paragraph body.
constexpr std::string_view good_skill = "---\nname: X\ndescription: Does x.\n---\n\nBody.\n";

// Every parse in this file passes nullptr as the third argument.
Result<JobDef> parse(std::string_view manifest, std::string_view skill = good_skill)
{
    return parse_job_definition(manifest, skill, nullptr);
}

JobDef must_parse(std::string_view manifest, std::string_view skill = good_skill)
{
    auto parsed = parse(manifest, skill);
    EXPECT_FALSE(parsed.is_error()) << parsed.error().text;
    // The empty JobDef after a failure keeps release_value from being called on an error. The test
    // then goes on to report its other expectations against default fields.
    return parsed.is_error() ? JobDef {} : parsed.release_value();
}

// The minimal manifest with one more line.
std::string manifest_with(std::string_view line) { return fmt::format("{}{}\n", minimal_manifest, line); }

// A test name made of the case's name.
template<typename Case>
std::string case_name(testing::TestParamInfo<Case> const& info)
{
    // GoogleTest names may hold only letters, digits and underscores, so "missing id" becomes
    // "missing_id". The cast to unsigned char keeps isalnum defined for bytes above 127.
    std::string name;
    for (char c : std::string(info.param.name))
        name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
    return name;
}

// --- job.toml ---

TEST(JobManifest, OnlyIdAndScheduleGiveTheDefaults)
{
    // A manifest with only id and schedule gets no AI, no connectors, trust "ask", 15 minutes and
    // no runner.
    auto const job = must_parse(minimal_manifest);
    EXPECT_EQ(job.id, "x");
    EXPECT_FALSE(job.uses_ai);
    EXPECT_TRUE(job.connectors.empty());
    EXPECT_EQ(job.default_trust, "ask");
    EXPECT_EQ(job.timeout_minutes, 15u);
    EXPECT_EQ(job.default_schedule, Schedule(Daily { "08:00" }));
    EXPECT_EQ(job.runner, nullptr);
}

TEST(JobManifest, ReadsEveryKeyInAnyOrderWithComments)
{
    // Keys may come in any order, both at top level and inside the inline schedule table, and #
    // comments are ignored. The schedule time " 8:00" is stored exactly as written, leading blank
    // included, so the time check accepts it without normalising.
    auto const job = must_parse("# a job\n"
                                "timeout_minutes = 60 # the most\n"
                                "default_trust = \"ask-new\"\n"
                                "connectors = [\"mail\", \"csv\"]\n"
                                "default_schedule = { to = \"17:00\", n = 3, type = \"every_hours\", from = \" 8:00\" }\n"
                                "uses_ai = true\n"
                                "id = \"y\"\n");
    EXPECT_EQ(job.id, "y");
    EXPECT_TRUE(job.uses_ai);
    EXPECT_EQ(job.connectors, (std::vector<std::string> { "mail", "csv" }));
    EXPECT_EQ(job.default_schedule, Schedule(EveryHours { 3, " 8:00", "17:00" }));
    EXPECT_EQ(job.default_trust, "ask-new");
    EXPECT_EQ(job.timeout_minutes, 60u);
}

TEST(JobManifest, AcceptsTheBoundsAndEveryTrustLevel)
{
    // One minute is the lowest timeout accepted; the refusal cases put the highest at 60.
    EXPECT_EQ(must_parse(manifest_with("timeout_minutes = 1")).timeout_minutes, 1u);
    EXPECT_EQ(must_parse(manifest_with("default_trust = \"auto\"")).default_trust, "auto");
    // A [default_schedule] table section is read the same as the inline table form.
    EXPECT_EQ(must_parse("id = \"w\"\n[default_schedule]\ntype = \"weekdays\"\nat = \"07:15\"\n").default_schedule,
        Schedule(Weekdays { "07:15" }));
}

// One refused manifest: `name` becomes the test name, and `error` is the whole expected text.
struct BrokenManifest {
    char const* name;
    std::string manifest;
    std::string error;
};

// Type and range faults carry the "job.toml: " prefix and the position where the value starts. For
// example, in "timeout_minutes = -1" the key is 15 characters and " = " brings it to 18, so the
// value sits at column 19. Integers must fit an unsigned 32-bit value, so 4294967296, which is
// 2^32, is refused. The trust and timeout checks run after decoding and give no position. The
// schedule's own checks, for N outside 1 to 24 and for an unreadable time, give their message
// without the prefix.
std::vector<BrokenManifest> const broken_manifests {
    { "missing id", "default_schedule = { type = \"daily\", at = \"08:00\" }\n", "job.toml: missing field `id`" },
    { "missing schedule", "id = \"x\"\n", "job.toml: missing field `default_schedule`" },
    { "unknown key", manifest_with("name = \"X\""),
        "job.toml: unknown field `name`, expected one of `id`, `connectors`, `uses_ai`, `default_schedule`, "
        "`default_trust`, `timeout_minutes` at line 3 column 1" },
    { "id not a string", "id = 5\ndefault_schedule = { type = \"daily\", at = \"08:00\" }\n",
        "job.toml: invalid type: integer `5`, expected a string at line 1 column 6" },
    { "uses_ai not a boolean", manifest_with("uses_ai = \"yes\""),
        "job.toml: invalid type: string \"yes\", expected a boolean at line 3 column 11" },
    { "connectors not an array", manifest_with("connectors = \"mail\""),
        "job.toml: invalid type: string \"mail\", expected an array of strings at line 3 column 14" },
    { "connector not a string", manifest_with("connectors = [\"mail\", 1]"),
        "job.toml: invalid type: integer `1`, expected a string at line 3 column 23" },
    { "negative timeout", manifest_with("timeout_minutes = -1"),
        "job.toml: invalid value: integer `-1`, expected u32 at line 3 column 19" },
    { "timeout beyond u32", manifest_with("timeout_minutes = 4294967296"),
        "job.toml: invalid value: integer `4294967296`, expected u32 at line 3 column 19" },
    { "fractional timeout", manifest_with("timeout_minutes = 1.5"),
        "job.toml: invalid type: floating point `1.5`, expected u32 at line 3 column 19" },
    { "schedule not a table", "id = \"x\"\ndefault_schedule = \"daily\"\n",
        "job.toml: invalid type: string \"daily\", expected a table at line 2 column 20" },
    { "schedule without type", "id = \"x\"\ndefault_schedule = { at = \"08:00\" }\n",
        "job.toml: missing field `type` at line 2 column 20" },
    { "schedule of unknown type", "id = \"x\"\ndefault_schedule = { type = \"Daily\", at = \"08:00\" }\n",
        "job.toml: unknown variant `Daily`, expected one of `every_hours`, `daily`, `weekdays` at line 2 column 29" },
    { "schedule with a key of another kind", "id = \"x\"\ndefault_schedule = { type = \"daily\", at = \"08:00\", n = 2 }\n",
        "job.toml: unknown field `n`, expected one of `type`, `at` at line 2 column 52" },
    { "schedule missing a field", "id = \"x\"\ndefault_schedule = { type = \"every_hours\", n = 2, from = \"07:00\" }\n",
        "job.toml: missing field `to` at line 2 column 20" },
    { "schedule time not a string", "id = \"x\"\ndefault_schedule = { type = \"daily\", at = 08:00:00 }\n",
        "job.toml: invalid type: time, expected a string at line 2 column 43" },
    { "schedule n negative",
        "id = \"x\"\ndefault_schedule = { type = \"every_hours\", n = -2, from = \"07:00\", to = \"20:00\" }\n",
        "job.toml: invalid value: integer `-2`, expected u32 at line 2 column 48" },
    // The schedule check's own message stands without the file prefix.
    { "every 0 hours",
        "id = \"x\"\ndefault_schedule = { type = \"every_hours\", n = 0, from = \"07:00\", to = \"20:00\" }\n",
        "every N hours: N must be between 1 and 24" },
    { "schedule time unreadable", "id = \"x\"\ndefault_schedule = { type = \"daily\", at = \"8pm\" }\n",
        "'8pm' is not a time like 08:30" },
    { "trust with a capital", manifest_with("default_trust = \"Ask\""),
        "job.toml: default_trust must be one of [\"ask\", \"ask-new\", \"auto\"]" },
    { "timeout 0", manifest_with("timeout_minutes = 0"), "job.toml: timeout_minutes must be 1-60" },
    { "timeout 61", manifest_with("timeout_minutes = 61"), "job.toml: timeout_minutes must be 1-60" },
};

// Fixture for the parameterised broken-manifest suite; each parameter is one BrokenManifest row.
class BrokenManifestTest : public testing::TestWithParam<BrokenManifest> { };

TEST_P(BrokenManifestTest, IsRefusedWithItsText)
{
    // The SKILL.md text is broken too: the manifest's fault is the one reported.
    auto const parsed = parse(GetParam().manifest, "no front matter");
    // ASSERT stops the test here, so error() is never read from a successful parse.
    ASSERT_TRUE(parsed.is_error());
    EXPECT_EQ(parsed.error().text, GetParam().error);
}

// Registers one test per row under the Jobs prefix, named by case_name.
INSTANTIATE_TEST_SUITE_P(Jobs, BrokenManifestTest, testing::ValuesIn(broken_manifests), case_name<BrokenManifest>);

TEST(JobManifest, TomlSyntaxFaultsCarryTheReadersMessageAndPosition)
{
    // Four syntax faults: a duplicate key, a key with no value, a stray token after a value, and
    // an unterminated string. Only the prefix and the presence of a position are checked, so the
    // reader's own wording is free to change.
    for (std::string const& manifest : {
             std::string("id = \"x\"\nid = \"y\"\n"),
             manifest_with("uses_ai = "),
             manifest_with("timeout_minutes = 5 5"),
             std::string("id = \"unterminated\ndefault_schedule = {}\n"),
         }) {
        auto const parsed = parse(manifest);
        ASSERT_TRUE(parsed.is_error()) << manifest;
        EXPECT_TRUE(parsed.error().text.starts_with("job.toml: ")) << parsed.error().text;
        EXPECT_NE(parsed.error().text.find(" at line "), std::string::npos) << parsed.error().text;
    }
}

// --- SKILL.md ---

struct BrokenSkill {
    char const* name;
    std::string skill;
    std::string error;
};

// The opening "---" must be the very first bytes: an empty first line or a byte order mark is
// refused just like missing dashes. The closing dashes must start their line. A line without a
// colon is reported trimmed. Keys are case-sensitive. Parsing stops at the first bad line, so the
// unknown key 'foo' is reported before the later line with no colon. The name is demanded before
// the description.
std::vector<BrokenSkill> const broken_skills {
    { "empty", "", "SKILL.md must start with '---' front matter" },
    { "empty first line", "\n---\nname: X\ndescription: D\n---\n", "SKILL.md must start with '---' front matter" },
    { "byte order mark", "\xEF\xBB\xBF---\nname: X\ndescription: D\n---\n",
        "SKILL.md must start with '---' front matter" },
    { "two dashes", "--\nname: X\n---\n", "SKILL.md must start with '---' front matter" },
    { "not closed", "---\nname: X\ndescription: D\n", "SKILL.md front matter is not closed with '---'" },
    { "closing dashes indented", "---\nname: X\ndescription: D\n ---\nBody",
        "SKILL.md front matter is not closed with '---'" },
    { "line without colon", "---\nname: X\r\n  just words \r\ndescription: D\n---\n",
        "front matter line without ':': just words" },
    { "unknown key", "---\nname: X\ntitle: T\ndescription: D\n---\n", "unknown front matter key 'title'" },
    { "key case counts", "---\nName: X\ndescription: D\n---\n", "unknown front matter key 'Name'" },
    { "first bad line ends the parse", "---\nfoo: 1\nno colon\n---\n", "unknown front matter key 'foo'" },
    { "empty front matter", "---\n---\nBody\n", "SKILL.md needs a name" },
    { "only a description", "---\ndescription: D\n---\n", "SKILL.md needs a name" },
    { "no description", "---\nname: X\n---\n", "SKILL.md needs a description" },
};

// Fixture for the parameterised broken-skill suite.
class BrokenSkillTest : public testing::TestWithParam<BrokenSkill> { };

TEST_P(BrokenSkillTest, IsRefusedWithItsText)
{
    // The manifest is valid here, so any refusal comes from the skill text.
    auto const parsed = parse(minimal_manifest, GetParam().skill);
    ASSERT_TRUE(parsed.is_error());
    EXPECT_EQ(parsed.error().text, GetParam().error);
}

INSTANTIATE_TEST_SUITE_P(Jobs, BrokenSkillTest, testing::ValuesIn(broken_skills), case_name<BrokenSkill>);

// One accepted skill text with the name, description and instructions it must yield.
struct ReadSkill {
    char const* name;
    std::string skill;
    std::string job_name;
    std::string description;
    std::string instructions;
};

// Keys and values are trimmed, and one pair of enclosing quotes is removed after trimming: ""a "b"
// c"" loses only its outer pair. Blanks inside quotes stay. Only the first colon splits a line. A
// repeated key keeps its last value, and an empty value is allowed. Text after the opening dashes
// is read as front matter. A closing line that starts with "---" ends the front matter, and
// whatever follows on it begins the instructions. The instructions are trimmed at both ends but
// keep inner CRLF pairs and later "---" lines.
std::vector<ReadSkill> const read_skills {
    { "plain", "---\nname: X\ndescription: Does x.\n---\n\nFirst.\n\nSecond.\n", "X", "Does x.", "First.\n\nSecond." },
    { "crlf line ends", "---\r\nname: X\r\ndescription: Does x.\r\n---\r\n\r\nFirst.\r\n\r\nSecond.\r\n", "X",
        "Does x.", "First.\r\n\r\nSecond." },
    { "blank lines and blanks", "---\n\n  name :   X  \n\n\t\ndescription:D\n---\n", "X", "D", "" },
    { "quoted values", "---\nname: \"Quoted name\"\ndescription: \"\"a \"b\" c\"\"\n---\n", "Quoted name",
        "a \"b\" c", "" },
    { "blanks inside quotes stay", "---\nname: \" X \"\ndescription: D\n---\n", " X ", "D", "" },
    { "colon in a value", "---\nname: X\ndescription: Note: keeps: this\n---\n", "X", "Note: keeps: this", "" },
    { "later name wins", "---\nname: First\ndescription: D\nname: Second\n---\n", "Second", "D", "" },
    { "empty name", "---\nname:\ndescription: D\n---\n", "", "D", "" },
    { "text after the opening dashes", "---name: X\ndescription: D\n---\n", "X", "D", "" },
    { "closing line of four dashes", "---\nname: X\ndescription: D\n----\n\nBody\n", "X", "D", "Body" },
    { "text on the closing line", "---\nname: X\ndescription: D\n--- Start\nmore\n", "X", "D", "Start\nmore" },
    { "nothing after the closing line", "---\nname: X\ndescription: D\n---", "X", "D", "" },
    { "dashes inside the body stay", "---\nname: X\ndescription: D\n---\n\nA - b\n---\nC\n", "X", "D",
        "A - b\n---\nC" },
};

// Fixture for the parameterised accepted-skill suite.
class ReadSkillTest : public testing::TestWithParam<ReadSkill> { };

TEST_P(ReadSkillTest, GivesNameDescriptionAndInstructions)
{
    // Each row uses the minimal manifest, so only the skill text varies.
    auto const job = must_parse(minimal_manifest, GetParam().skill);
    EXPECT_EQ(job.name, GetParam().job_name);
    EXPECT_EQ(job.description, GetParam().description);
    EXPECT_EQ(job.instructions, GetParam().instructions);
}

// Registers one test per accepted-skill row under the Jobs prefix.
INSTANTIATE_TEST_SUITE_P(Jobs, ReadSkillTest, testing::ValuesIn(read_skills), case_name<ReadSkill>);

TEST(JobSkill, LfAndCrLfTextsParseAlike)
{
    // The text has a quoted name, a blank line inside the front matter, a colon inside a value and
    // a body after a blank line.
    std::string const lf = "---\nname: \"X\"\n\ndescription: a: b\n---\n\nOne.\n";
    std::string crlf;
    // Every LF becomes CRLF, the body's included.
    for (char c : lf)
        crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    auto const from_lf = must_parse(minimal_manifest, lf);
    auto const from_crlf = must_parse(minimal_manifest, crlf);
    EXPECT_EQ(from_lf.name, from_crlf.name);
    EXPECT_EQ(from_lf.description, from_crlf.description);
    // The instructions match because the trailing line end is trimmed away in both forms.
    EXPECT_EQ(from_lf.instructions, from_crlf.instructions);
}

}
}
