// Smoke mode's self-test task, with a fake application recording the exit code.

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/dispatch.h"
#include "app/smoke.h"
#include "data/migrations.h"
#include "fake_application.h"
#include "platform/secret_store_memory.h"
#include "platform/system.h"
#include "support/data_state_fixture.h"
#include "support/files.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"

namespace welkinor {
namespace {

using namespace std::chrono_literals;
using testing::FakeApplication;
using testing::make_invocation;
using testing::read_file_bytes;
using testing::ReplyRecorder;
using testing::wait_until;

// The built-in definitions in the order given; an id the registry does not know is left out.
JobListSource jobs_in_order(std::vector<std::string> ids)
{
    // The lambda owns the id list, so the source can be called any number of times; each call
    // reads builtin_jobs() afresh and returns through TRY if that call fails.
    return [ids = std::move(ids)]() -> Result<JobList> {
        auto const builtin = TRY(builtin_jobs());
        JobList listed;
        for (auto const& id : ids) {
            // The outer loop over the requested ids sets the order. For example, { "ai-check",
            // "inbox-triage" } lists ai-check first whatever the registry order is, and an unknown
            // id matches nothing.
            for (auto const& job : builtin)
                if (job->id == id)
                    listed.push_back(job);
        }
        return listed;
    };
}

// The default list for run() holds exactly the three ids, in the order the passing report expects.
JobListSource const builtin_ids = jobs_in_order({ "inbox-triage", "invoice-chasing", "ai-check" });

class SmokeTest : public testing::TempDirTest {
protected:
    void SetUp() override
    {
        // The smoke folder has to exist before the task runs so report.json can be written.
        // UnwritableReportFolderExitsTwo swaps in a folder whose parent is missing.
        std::filesystem::create_directories(temp / "smoke");
        smoke = new_smoke_state(temp / "smoke", app.version());
        app.state().manage(smoke);
        // The data file lives in memory under the smoke state's data folder and shares the test's
        // memory secret store, so a test can inspect its entries or make it fail.
        data = testing::make_test_data_state(smoke->data_folder(), testing::DataFile::InMemory, secrets);
        app.state().manage(data);
    }

    // A fresh approvals state is built on each call from the current data, so a test that replaces
    // data before run() checks the replacement.
    std::shared_ptr<ApprovalsState> approvals() { return new_approvals_state(app.runtime(), data, {}); }

    // Runs the whole task and returns the exit code it asked for.
    int run(TrayBuilt tray = TrayBuilt::Yes, JobListSource jobs = builtin_ids)
    {
        // The task is spawned, not awaited: the only sign that it finished is the exit code it
        // hands the fake application.
        spawn(app.runtime(), "smoke test", smoke_task(app, smoke, data, approvals(), tray, std::move(jobs), limits));
        EXPECT_TRUE(wait_until([&] { return !app.exit_codes().empty(); }, 20s));
        auto const codes = app.exit_codes();
        EXPECT_EQ(codes.size(), 1u);
        // The value -1 stands for a run that never asked to exit, once the expectations above have
        // already failed.
        return codes.empty() ? -1 : codes.front();
    }

    json::OrderedJson report()
    {
        auto const text = read_file_bytes(smoke->folder / "report.json");
        // With no callback and exceptions off, bad JSON gives a discarded value instead of
        // throwing, and the raw text is printed with the failure.
        auto parsed = json::OrderedJson::parse(text, nullptr, false);
        EXPECT_FALSE(parsed.is_discarded()) << text;
        return parsed;
    }

    std::vector<std::string> failures() { return report()["failures"].get<std::vector<std::string>>(); }

    FakeApplication app;
    std::shared_ptr<MemorySecretStore> secrets = std::make_shared<MemorySecretStore>();
    std::shared_ptr<SmokeState> smoke;
    std::shared_ptr<DataState> data;
    // Short limits keep failing runs quick, and window_wait shows up in the failure text as
    // "within 1 s".
    SmokeLimits limits { .checks = 10s, .window_wait = 1s, .window_poll = 5ms };
};

TEST_F(SmokeTest, PassingRunWritesTheFullReportAndExitsZero)
{
    // The window counts as having called the core before the task starts, so the UI check passes
    // without waiting.
    smoke->window_called = true;
    EXPECT_EQ(run(), 0);

    auto const expected = fmt::format(R"({{
  "version": "0.1.0",
  "os": "linux",
  "arch": "{}",
  "schemaVersion": 8,
  "startupError": null,
  "keychain": true,
  "keychainMessage": null,
  "jobs": [
    "inbox-triage",
    "invoice-chasing",
    "ai-check"
  ],
  "tray": true,
  "ui": true,
  "dryRun": null,
  "failures": [],
  "ok": true
}})",
        build_architecture());
    // The comparison is byte for byte, so key order and two-space indentation are checked too. The
    // doubled braces above are fmt escapes.
    EXPECT_EQ(read_file_bytes(smoke->folder / "report.json"), expected);
    // After the keychain check, the secret store is left with no entries.
    EXPECT_TRUE(secrets->entries().empty());
}

TEST_F(SmokeTest, WindowThatCallsCoreInfoDuringTheWaitCounts)
{
    // The longer wait leaves room for core_info to arrive while the checks are still waiting.
    limits.window_wait = 10s;
    spawn(app.runtime(), "smoke test", smoke_task(app, smoke, data, approvals(), TrayBuilt::Yes, builtin_ids, limits));
    // The page loads while the checks wait for it.
    ASSERT_TRUE(wait_until([&] { return smoke->report.with([](SmokeReport& r) { return !r.jobs.empty(); }); }));
    ReplyRecorder recorder;
    // Dispatching core_info, as a page would, is the call that counts as the window reaching the
    // core.
    ASSERT_TRUE(invoke_handler(app, make_invocation("core_info", R"({})", recorder)));
    ASSERT_TRUE(wait_until([&] { return !app.exit_codes().empty(); }));
    EXPECT_EQ(app.exit_codes(), std::vector<int> { 0 });
    EXPECT_EQ(report()["ui"], true);
}

TEST_F(SmokeTest, FailedChecksAreListedInOrderAndExitOne)
{
    // From here on, every call to the secret store fails with this message, which then shows up in
    // keychainMessage and in the failures.
    secrets->fail_with(Error { "keyring is locked" });
    EXPECT_EQ(run(TrayBuilt::No, jobs_in_order({ "invoice-chasing" })), 1);

    auto const written = report();
    EXPECT_EQ(written["tray"], false);
    EXPECT_EQ(written["ui"], false);
    EXPECT_EQ(written["keychain"], false);
    EXPECT_EQ(written["keychainMessage"], "keyring is locked");
    EXPECT_EQ(written["jobs"], json::OrderedJson::array({ "invoice-chasing" }));
    EXPECT_EQ(written["ok"], false);
    EXPECT_EQ(failures(),
        (std::vector<std::string> {
            "the tray icon could not be built",
            "keychain: keyring is locked",
            "inbox-triage is not among the built-in jobs",
            "the window did not call the core within 1 s",
        }));
}

TEST_F(SmokeTest, StartupErrorIsReportedAndFails)
{
    // The replacement data state carries the startup error text that the report copies into
    // startupError.
    data = new_data_state(smoke->data_folder(), secrets, open_memory_database().release_value(), "disk full");
    smoke->window_called = true;
    EXPECT_EQ(run(), 1);
    EXPECT_EQ(report()["startupError"], "disk full");
    EXPECT_EQ(failures(), std::vector<std::string> { "the data file did not open: disk full" });
}

TEST_F(SmokeTest, UnreadableDataStatusLeavesItsFieldsNull)
{
    // With the connections table dropped, the data status read fails, so schemaVersion and
    // keychain stay null.
    ASSERT_FALSE(data->db.with([](Database& db) { return db.exec("DROP TABLE connections"); }).is_error());
    smoke->window_called = true;
    EXPECT_EQ(run(), 1);
    auto const written = report();
    EXPECT_TRUE(written["schemaVersion"].is_null());
    EXPECT_TRUE(written["keychain"].is_null());
    EXPECT_EQ(failures(), std::vector<std::string> { "data status: no such table: connections" });
}

TEST_F(SmokeTest, ChecksThatOverrunTheirLimitAreAbandoned)
{
    // A checks limit shorter than the window wait makes the overall time limit trip first.
    limits.checks = 1s;
    limits.window_wait = 30s;
    EXPECT_EQ(run(), 1);
    // Only the time limit is listed: the window wait was cut short, not finished.
    EXPECT_EQ(failures(), std::vector<std::string> { "the checks did not finish within 1 s" });
    EXPECT_EQ(report()["ui"], false);
}

TEST_F(SmokeTest, UnwritableReportFolderExitsTwo)
{
    // The parent "missing" is never created, so the report cannot be written and the exit code is
    // 2.
    auto unwritable = new_smoke_state(temp / "missing" / "smoke", app.version());
    smoke = unwritable;
    smoke->window_called = true;
    EXPECT_EQ(run(), 2);
    EXPECT_FALSE(std::filesystem::exists(temp / "missing"));
}

TEST(SmokeKeyring, ServiceIsApartFromTheInstallation)
{
    // The smoke keyring service is the application id plus ".smoke".
    EXPECT_EQ(smoke_keyring_service(), std::string(application_id()) + ".smoke");
}

}
}
