// Smoke mode's connection and dry-run section, on the state objects the program builds, with the
// inbox triage job's code replaced by the test's own (the real job against a real mail server is
// the program test's part).

#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "ai/ai_settings.h"
#include "app/smoke.h"
#include "app/state_objects.h"
#include "approvals/approval.h"
#include "data/connections.h"
#include "data/database.h"
#include "fake_application.h"
#include "jobs/run_context.h"
#include "platform/secret_store_memory.h"
#include "support/files.h"
#include "support/scripted_job_runner.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"

namespace welkinor {
namespace {

using namespace std::chrono_literals;
using testing::FakeApplication;
using testing::read_file_bytes;
using testing::wait_until;

// A marker value: the final checks search every file for it, so a hit anywhere proves it leaked.
constexpr std::string_view password = "pw-4f1c9e-only-in-the-keyring";

// The doubled braces are fmt's escape for literal braces. The extra "unused" key shows that keys
// the config does not know are accepted, since the passing run uses this text.
std::string config_text(std::string_view ai_base_url = "http://127.0.0.1:9/v1")
{
    return fmt::format(R"({{"email":"smoke@example.com","password":"{}","imap_port":1143,"smtp_port":1025,)"
                       R"("ai_base_url":"{}","unused":true}})",
        password, ai_base_url);
}

using testing::ScriptedRunner;

// Each call of the returned source reads the built-in jobs afresh. It replaces only inbox-triage
// with a copy whose runner is the test's, and leaves the original definition unchanged. The one
// runner is shared by every call.
JobListSource triage_running(ScriptedRunner::Body body)
{
    auto runner = std::make_shared<ScriptedRunner>(std::move(body));
    return [runner]() -> Result<JobList> {
        auto jobs = TRY(builtin_jobs());
        for (auto& job : jobs) {
            if (job->id != "inbox-triage")
                continue;
            auto replaced = std::make_shared<JobDef>(*job);
            replaced->runner = runner;
            job = replaced;
        }
        return jobs;
    };
}

// An email proposal to `to`; the job proposes these during the run.
Proposal draft(std::string to)
{
    return Proposal { "email", "Thanks, I will look at it tomorrow.", std::move(to), "Quote", std::nullopt, nullptr };
}

class SmokeDryRunTest : public testing::TempDirTest {
protected:
    // Builds the state objects the way the program does, on the smoke folder's data folder.
    // Secrets go to an in-memory store, so the test can check what it holds during and after a
    // run.
    void SetUp() override
    {
        std::filesystem::create_directories(temp / "smoke");
        fresh_report();
        auto built = build_state_objects(
            app, smoke->data_folder(), secrets, LinkOpener([](std::string const&) -> Result<void> { return ok(); }));
        ASSERT_FALSE(built.is_error()) << built.error().text;
        objects = built.release_value();
    }

    // A smoke state with an empty report on the same folder, as the next smoke run starts.
    void fresh_report()
    {
        // A new smoke state on the same folder starts with an empty report, so each run's
        // report.json reflects only that run.
        smoke = new_smoke_state(temp / "smoke", app.version());
        smoke->window_called = true;
    }

    void write_config(std::string const& text) { std::ofstream(smoke->folder / "config.json") << text; }

    // Runs the whole task once more and returns the exit code it asked for.
    int run(JobListSource jobs)
    {
        // Counting the exit codes first lets run() be called more than once on the same
        // application. If no code arrives, or more than one does, the result is -1.
        auto const before = app.exit_codes().size();
        spawn(app.runtime(), "smoke test",
            smoke_task(app, smoke, objects.data, objects.approvals, TrayBuilt::Yes, std::move(jobs), limits));
        EXPECT_TRUE(wait_until([&] { return app.exit_codes().size() > before; }, 20s));
        auto const codes = app.exit_codes();
        return codes.size() == before + 1 ? codes.back() : -1;
    }

    // Parsed anew on each call, so it reflects what the last run wrote.
    json::OrderedJson report() { return json::OrderedJson::parse(read_file_bytes(smoke->folder / "report.json")); }

    std::vector<ConnectionRow> connections()
    {
        auto loaded = load_connections(*objects.data);
        EXPECT_FALSE(loaded.is_error());
        // A failed load is a test failure and reads as no connections.
        return loaded.is_error() ? std::vector<ConnectionRow> {} : loaded.release_value();
    }

    // The secret is nowhere but in the test's own config.json and where the keyring keeps it: not
    // in the data file with its WAL, not in the report.
    void expect_password_only_in_keyring_if_anywhere()
    {
        (void)objects.data->db.with([](Database& db) { return db.exec("PRAGMA wal_checkpoint(TRUNCATE)"); });
        // The checkpoint above empties the WAL into the data file. This scan then covers every
        // regular file under the temporary folder except the test's own config.json.
        for (auto const& entry : std::filesystem::recursive_directory_iterator(temp.path())) {
            if (entry.is_regular_file() && entry.path().filename() != "config.json") {
                EXPECT_EQ(read_file_bytes(entry.path()).find(password), std::string::npos) << entry.path();
            }
        }
    }

    FakeApplication app;
    std::shared_ptr<MemorySecretStore> secrets = std::make_shared<MemorySecretStore>();
    std::shared_ptr<SmokeState> smoke;
    StateObjects objects;
    // checks bounds the whole smoke task; window_wait and window_poll are the window wait's limit
    // and how often it looks.
    SmokeLimits limits { .checks = 15s, .window_wait = 1s, .window_poll = 5ms };
};

// A dry-run row from an earlier run is already in approvals, yet the report counts 2 drafts: only
// the two proposals made during this run count.
TEST_F(SmokeDryRunTest, DryRunSeesTheMailboxCountsItsOwnDraftsAndLeavesOnlyTheAi)
{
    write_config(config_text());
    // A dry-run draft of an earlier run is not this run's.
    ASSERT_FALSE(objects.data->db
                     .with([](Database& db) {
                         return db.exec("INSERT INTO approvals (job_id, kind, body, dry_run) "
                                        "VALUES ('inbox-triage', 'email', 'old', 1)");
                     })
                     .is_error());

    std::optional<Mailbox> seen;
    std::optional<std::string> secret_during_run;
    auto const code = run(triage_running([&](RunContext& context) -> asio::awaitable<JobResult> {
        auto mailbox = co_await job_mailbox(context);
        if (mailbox.is_error())
            co_return mailbox.error();
        seen = mailbox.value();
        // Taken while the job runs: the password must be in the keyring then, and the store must
        // be empty once the run is over.
        secret_during_run = secrets->entries().empty() ? std::nullopt : std::optional(secrets->entries().begin()->second);
        for (auto const* to : { "a@example.com", "b@example.com" }) {
            auto proposed = co_await propose(context, draft(to));
            if (proposed.is_error())
                co_return proposed.error();
        }
        co_return std::string("3 new: 2 need you (2 replies drafted), 1 worth knowing, 0 handled.");
    }));
    // On a wrong code, the whole report is printed to show why.
    EXPECT_EQ(code, 0) << report().dump(2);

    auto const written = report();
    // The summary is the job's returned string word for word, and drafts matches the two
    // proposals.
    EXPECT_EQ(written["dryRun"],
        json::OrderedJson::parse(R"({"status":"ok","summary":"3 new: 2 need you (2 replies drafted), 1 worth knowing, )"
                                 R"(0 handled.","error":null,"drafts":2})"));
    EXPECT_EQ(written["failures"], json::OrderedJson::array());

    // The job read the mailbox as the section built it, its password from the keyring.
    ASSERT_TRUE(seen.has_value());
    EXPECT_EQ(seen->config.email, "smoke@example.com");
    EXPECT_EQ(seen->config.username, "smoke@example.com");
    EXPECT_EQ(seen->config.display_name, "Smoke Test");
    EXPECT_EQ(seen->config.preset, "other");
    // The ports come from imap_port and smtp_port in the config, with plain security.
    EXPECT_EQ(seen->config.imap, (MailServer { "127.0.0.1", 1143, Security::Plain }));
    EXPECT_EQ(seen->config.smtp, (MailServer { "127.0.0.1", 1025, Security::Plain }));
    EXPECT_EQ(seen->secret, password);
    EXPECT_EQ(secret_during_run, std::string(password));

    // Afterwards: the AI connection with both roles on the smoke model, no mailbox, no secret.
    auto const rows = connections();
    // Only the AI connection stays; the mailbox the section added is gone again.
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].kind, "ai");
    EXPECT_EQ(rows[0].name, "Smoke test AI");
    for (auto const role : { AiRole::Fast, AiRole::Strong }) {
        auto const choice = read_ai_role(*objects.data, role);
        ASSERT_FALSE(choice.is_error());
        // Both roles point at the one AI connection, with the model named smoke.
        EXPECT_EQ(choice.value(), (RoleChoice { rows[0].id, "smoke" }));
    }
    EXPECT_TRUE(secrets->entries().empty());
    expect_password_only_in_keyring_if_anywhere();
}

TEST_F(SmokeDryRunTest, ARunThatFailsIsReportedAndItsMailboxStillRemoved)
{
    write_config(config_text());
    auto const code = run(triage_running([](RunContext&) -> asio::awaitable<JobResult> {
        co_return JobError::failed("The mail server refused the sign-in.");
    }));
    // A failed run gives exit code 1. Its error text appears both in dryRun and, wrapped as "the
    // dry run ended 'failed': …", in failures.
    EXPECT_EQ(code, 1);
    auto const written = report();
    EXPECT_EQ(written["dryRun"],
        json::OrderedJson::parse(
            R"({"status":"failed","summary":null,"error":"The mail server refused the sign-in.","drafts":0})"));
    EXPECT_EQ(written["failures"],
        json::OrderedJson::array({ "the dry run ended 'failed': The mail server refused the sign-in." }));
    auto const rows = connections();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].kind, "ai");
    EXPECT_TRUE(secrets->entries().empty());
    expect_password_only_in_keyring_if_anywhere();
}

TEST_F(SmokeDryRunTest, ASectionErrorLeavesTheDryRunNullAndConnectsNothingItDidNotNeed)
{
    // Fails the test if it ever runs, since each case below stops before the job.
    auto const never = triage_running([](RunContext&) -> asio::awaitable<JobResult> {
        ADD_FAILURE() << "the job ran";
        co_return std::string();
    });
    struct Case {
        char const* name;
        std::string config;
        JobListSource jobs;
        std::vector<std::string> failures;
        // AI connections left behind; no mail connection ever is.
        std::size_t ai;
    };
    // Config errors carry the parser's text with line and column, prefixed "dry run: ". Only the
    // case without inbox triage gets as far as the AI connection, so it alone leaves one behind.
    Case const cases[] {
        { "no ai_base_url",
            R"({"email":"smoke@example.com","password":"x","imap_port":1,"smtp_port":2})", never,
            { "dry run: missing field `ai_base_url` at line 1 column 72" }, 0 },
        { "port out of range",
            R"({"email":"smoke@example.com","password":"x","imap_port":70000,"smtp_port":2,"ai_base_url":"http://127.0.0.1:9"})",
            never, { "dry run: invalid value: integer `70000`, expected u16 at line 1 column 61" }, 0 },
        { "a numeric password is not quoted",
            R"({"email":"smoke@example.com","password":4711,"imap_port":1,"smtp_port":2,"ai_base_url":"x"})", never,
            { "dry run: invalid type for `password`, expected a string at line 1 column 44" }, 0 },
        { "not JSON", "email=smoke@example.com", never, { "dry run: expected value at line 1 column 1" }, 0 },
        // The mailbox was added before the registry was read: it is removed again.
        { "no inbox triage", config_text(), [] { return Result<JobList>(JobList {}); },
            { "inbox-triage is not among the built-in jobs", "dry run: inbox triage is missing" }, 1 },
    };
    for (auto const& test : cases) {
        // Each case starts from an empty report and no connections, so the counts checked belong
        // to this case alone.
        fresh_report();
        (void)objects.data->db.with([](Database& db) { return db.exec("DELETE FROM connections"); });
        write_config(test.config);
        EXPECT_EQ(run(test.jobs), 1) << test.name;
        auto const written = report();
        EXPECT_TRUE(written["dryRun"].is_null()) << test.name;
        EXPECT_EQ(written["failures"], test.failures) << test.name;
        auto const rows = connections();
        EXPECT_EQ(rows.size(), test.ai) << test.name;
        for (auto const& row : rows)
            EXPECT_EQ(row.kind, "ai") << test.name;
        EXPECT_TRUE(secrets->entries().empty()) << test.name;
    }
    // Checked once after every case, over everything the runs left on disk.
    expect_password_only_in_keyring_if_anywhere();
}

TEST_F(SmokeDryRunTest, AConfigThatCannotBeReadGivesTheSystemsTextWithItsNumber)
{
    // A folder where the file should be: it exists, but reading it fails.
    std::filesystem::create_directories(smoke->folder / "config.json");
    EXPECT_EQ(run(triage_running([](RunContext&) -> asio::awaitable<JobResult> { co_return std::string(); })), 1);
    EXPECT_EQ(report()["failures"], json::OrderedJson::array({ "dry run: Is a directory (os error 21)" }));
    EXPECT_TRUE(connections().empty());
}

TEST(SmokeConfig, ReadsEveryKeyAndRefusesARepeatedOne)
{
    // Every key is read as written, including the non-default AI address passed here.
    auto const config = read_smoke_config(config_text("http://127.0.0.1:8080/v1"));
    ASSERT_FALSE(config.is_error()) << config.error().text;
    EXPECT_EQ(config->email, "smoke@example.com");
    EXPECT_EQ(config->password, password);
    EXPECT_EQ(config->imap_port, 1143);
    EXPECT_EQ(config->smtp_port, 1025);
    EXPECT_EQ(config->ai_base_url, "http://127.0.0.1:8080/v1");

    // A repeated key is refused; the error names the key and the position where the repeat ends,
    // column 24.
    auto const repeated
        = read_smoke_config(R"({"email":"a@b.c","email":"d@e.f","password":"x","imap_port":1,"smtp_port":2,"ai_base_url":"u"})");
    ASSERT_TRUE(repeated.is_error());
    EXPECT_EQ(repeated.error().text, "duplicate field `email` at line 1 column 24");
}

}
}
