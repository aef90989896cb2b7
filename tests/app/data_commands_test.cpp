// The export and delete-everything commands, with their state objects and through the table.

#include <algorithm>
#include <chrono>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/data_commands.h"
#include "app/dispatch.h"
#include "data/connections.h"
#include "data/migrations.h"
#include "data/reset_database.h"
#include "data/settings.h"
#include "data/startup_error.h"
#include "fake_application.h"
#include "jobs/registry.h"
#include "jobs/schedule.h"
#include "jobs/seed_jobs.h"
#include "mcp/mcp_state.h"
#include "platform/secret_store_memory.h"
#include "platform/system.h"
#include "support/data_state_fixture.h"
#include "support/file_modes.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace welkinor {
namespace {

using testing::FakeApplication;
using testing::make_invocation;
using testing::names_in;
using testing::ReplyRecorder;

// One row of the jobs table as read back; the defaulted equality lets whole vectors of rows be
// compared in a single EXPECT_EQ.
struct JobRowSeen {
    std::string id;
    std::int64_t enabled { 0 };
    std::string schedule_json;
    std::string trust;
    bool operator==(JobRowSeen const&) const = default;
};

// Googletest finds this overload by argument lookup and uses it to print rows in failure messages,
// instead of raw bytes.
void PrintTo(JobRowSeen const& row, std::ostream* out)
{
    *out << row.id << " enabled=" << row.enabled << " " << row.schedule_json << " " << row.trust;
}

// Each test starts with a database file on disk under temp/data, backed by an in-memory secret
// store, with the built-in jobs seeded and all enabled, two connections that each hold a secret,
// and one setting, so any deletion shows up in every one of these places.
class DataCommandsTest : public testing::TempDirTest {
protected:
    void SetUp() override
    {
        std::filesystem::create_directories(data_dir);
        std::filesystem::create_directories(downloads);
        // OnDisk, so the database and its -shm and -wal files really exist; the export tests list
        // the data folder to check nothing was added beside them.
        data = testing::make_test_data_state(data_dir, testing::DataFile::OnDisk, secrets);
        auto jobs = builtin_jobs();
        ASSERT_FALSE(jobs.is_error()) << jobs.error().text;
        job_defs = jobs.value();
        // The scheduler gets the same job definitions that seeded_rows compares against, so a
        // reset can be checked against them.
        scheduler = new_scheduler_state(data, new_approvals_state(runtime, data, job_names(job_defs)), job_map(job_defs));
        seed_jobs(*scheduler);

        ASSERT_FALSE(add_connection(*data, "ai", "OpenAI", "{}", "sk-one").is_error());
        ASSERT_FALSE(add_connection(*data, "mail", "Work", "{}", "app-password").is_error());
        ASSERT_FALSE(save_setting(*data, "wizard.done", "1").is_error());
        // Seeded rows start switched off, so every job is switched on here: a reset shows as
        // enabled going back to 0, and a refused deletion as every row still at 1.
        ASSERT_FALSE(data->db.with([](Database& db) { return db.execute("UPDATE jobs SET enabled = 1"); }).is_error());
    }

    // Rows are ordered by id so they line up with seeded_rows, which sorts the same way.
    std::vector<JobRowSeen> job_rows()
    {
        return data->db.with([](Database& db) {
            std::vector<JobRowSeen> rows;
            auto statement = db.prepare("SELECT id, enabled, schedule_json, trust FROM jobs ORDER BY id").release_value();
            while (statement.step().value() == StepResult::Row)
                rows.push_back({ statement.text(0).value(), statement.i64(1).value(), statement.text(2).value(),
                    statement.text(3).value() });
            return rows;
        });
    }

    // Each built-in job, switched off, with its definition's schedule and trust.
    std::vector<JobRowSeen> seeded_rows() const
    {
        std::vector<JobRowSeen> rows;
        for (auto const& job : job_defs)
            rows.push_back({ job->id, 0, schedule_to_json(job->default_schedule), job->default_trust });
        // Sorted by id to match the ORDER BY in job_rows, since the definitions' own order need
        // not be alphabetical.
        std::sort(rows.begin(), rows.end(), [](auto const& a, auto const& b) { return a.id < b.id; });
        return rows;
    }

    std::size_t connection_count()
    {
        return data->db.with([](Database& db) { return query_connections(db).value().size(); });
    }

    std::optional<std::string> setting(std::string_view key)
    {
        return data->db.with([&](Database& db) { return get_setting(db, key); }).value();
    }

    // What a refused deletion must leave untouched.
    void expect_nothing_deleted()
    {
        // Two connections and two secret entries, as SetUp made them.
        EXPECT_EQ(connection_count(), 2u);
        EXPECT_EQ(secrets->entries().size(), 2u);
        EXPECT_EQ(setting("wizard.done"), "1");
        // The path is unchanged, so the database file was neither closed nor replaced.
        EXPECT_EQ(data->db.with([](Database& db) { return db.path(); }), data_dir / "welkinor.db");
        for (auto const& row : job_rows())
            EXPECT_EQ(row.enabled, 1) << row.id;
    }

    std::filesystem::path const data_dir = temp / "data";
    std::filesystem::path const downloads = temp / "Downloads";
    std::shared_ptr<MemorySecretStore> secrets = std::make_shared<MemorySecretStore>();
    std::shared_ptr<DataState> data;
    JobList job_defs;
    Runtime runtime;
    std::shared_ptr<SchedulerState> scheduler;
};

TEST_F(DataCommandsTest, ExportIsNamedAfterTheLocalTimeAndRepliesItsPath)
{
    using namespace std::chrono;
    // 21:59:30 UTC is 06:59:30 on the following day in Tokyo, nine hours ahead, so both the date
    // and the time in the file name come from the zone passed in, not from UTC.
    auto const at = sys_days(2026y / December / 14) + 21h + 59min + 30s;

    auto const saved = export_data_into(*data, downloads, temp.path(), at, date::locate_zone("Asia/Tokyo"));

    ASSERT_FALSE(saved.is_error()) << saved.error().text;
    EXPECT_EQ(saved.value(), (downloads / "welkinor-export-20261215-065930.zip").string());
    EXPECT_EQ(names_in(downloads), std::set<std::string> { "welkinor-export-20261215-065930.zip" });
    EXPECT_GT(std::filesystem::file_size(saved.value()), 0u);
}

TEST_F(DataCommandsTest, ExportWithoutAFolderRepliesWhyAndWritesNothing)
{
    auto const saved = export_data_into(*data, Error { "Welkinor could not find your Downloads folder or your home folder: x" },
        Error { "x" }, std::chrono::system_clock::now(), date::locate_zone("UTC"));

    ASSERT_TRUE(saved.is_error());
    EXPECT_EQ(saved.error().text, "Welkinor could not find your Downloads folder or your home folder: x");
    EXPECT_TRUE(names_in(downloads).empty());
    // Only the database and its two companion files remain in the data folder: the failed export
    // left no temporary file there.
    EXPECT_EQ(names_in(data_dir), (std::set<std::string> { "welkinor.db", "welkinor.db-shm", "welkinor.db-wal" }));
}

TEST_F(DataCommandsTest, ExportIntoADownloadsFolderThatIsGoneMakesItAgain)
{
    auto const gone = temp / "home" / "Downloads";

    // With no time zone, the part of the name that would hold the time reads "export", as the
    // expected name shows.
    auto const saved = export_data_into(*data, gone, temp / "home", std::chrono::system_clock::now(), nullptr);

    ASSERT_FALSE(saved.is_error()) << saved.error().text;
    EXPECT_EQ(saved.value(), (gone / "welkinor-export-export.zip").string());
    EXPECT_EQ(names_in(gone), std::set<std::string> { "welkinor-export-export.zip" });
}

TEST_F(DataCommandsTest, ExportWhoseDownloadsFolderCannotBeMadeGoesToTheHomeFolder)
{
    // A file where the Downloads folder should be.
    std::filesystem::create_directories(temp / "home");
    std::ofstream(temp / "home" / "Downloads") << "a file";

    // A plain file blocks creating the Downloads folder, so the export falls back to the home
    // folder given as the second path.
    auto const saved = export_data_into(*data, temp / "home" / "Downloads", temp / "home", std::chrono::system_clock::now(), nullptr);

    ASSERT_FALSE(saved.is_error()) << saved.error().text;
    EXPECT_EQ(saved.value(), (temp / "home" / "welkinor-export-export.zip").string());
    EXPECT_EQ(names_in(temp / "home"), (std::set<std::string> { "Downloads", "welkinor-export-export.zip" }));
}

TEST_F(DataCommandsTest, ExportIntoAFolderThatCannotTakeFilesNamesItAndLeavesNothingBehind)
{
    // Declared outside the block so the checks below run after the read-only guard has gone out of
    // scope.
    Result<std::string> saved = Error { "not tried" };
    {
        testing::ReadOnlyFolder const read_only(downloads);
        testing::FileModesHonoured const honoured;
        // Where file modes are not honoured, the read-only folder could still take the file, so
        // the test skips with the reason given.
        if (!honoured.unavailable().empty())
            GTEST_SKIP() << honoured.unavailable();
        saved = export_data_into(*data, downloads, temp.path(), std::chrono::system_clock::now(), nullptr);
    }

    ASSERT_TRUE(saved.is_error());
    EXPECT_EQ(saved.error().text, "Welkinor could not save the export in " + downloads.string() + ": Permission denied");
    EXPECT_TRUE(names_in(downloads).empty());
    // The home folder holds nothing new either: a folder that exists but refuses writes gives an
    // error and does not fall back to home the way a folder that cannot be made does.
    EXPECT_EQ(names_in(temp.path()), (std::set<std::string> { "Downloads", "data" }));
}

TEST_F(DataCommandsTest, DeleteEverythingLeavesAFreshSeededDatabase)
{
    // A startup error is set first so the last check can show that a successful reset clears it.
    data->startup_error.set(startup_error_text("file is not a database"));

    auto const reply = delete_everything(*data, *scheduler, "DELETE");

    ASSERT_FALSE(reply.is_error()) << reply.error().text;
    // An empty keychainLeft list means every secret entry was removed.
    EXPECT_EQ(json::dump(reply.value()), R"({"keychainLeft":[]})");
    EXPECT_TRUE(secrets->entries().empty());
    EXPECT_EQ(connection_count(), 0u);
    EXPECT_EQ(setting("wizard.done"), std::nullopt);
    EXPECT_EQ(job_rows(), seeded_rows());
    // Three rows, one for each built-in job definition, each switched off again.
    EXPECT_EQ(job_rows().size(), 3u);
    // The fresh file is migrated all the way, up to the current schema version.
    EXPECT_EQ(data->db.with([](Database& db) { return read_user_version(db); }).value(), current_schema_version);
    EXPECT_EQ(data->db.with([](Database& db) { return db.path(); }), data_dir / "welkinor.db");
    EXPECT_EQ(data->startup_error.get(), std::nullopt);
}

TEST_F(DataCommandsTest, DeleteEverythingListsTheEntriesItCouldNotRemove)
{
    // Every store call now fails, so no secret entry can be removed and the reply must name them
    // all.
    secrets->fail_with(Error { "Couldn't access platform secure storage: no bus" });
    auto const id = std::string(application_id());
    json::OrderedJson const expected { { "keychainLeft",
        { id + " / " + testing::own_entry_name(*data, 1), id + " / " + testing::own_entry_name(*data, 2),
            id + " / " + std::string(unlisted_entries_left) } } };

    auto const reply = delete_everything(*data, *scheduler, "DELETE");

    ASSERT_FALSE(reply.is_error()) << reply.error().text;
    // A store that cannot be reached cannot list its entries either: the list says so last.
    EXPECT_EQ(reply.value(), expected);
    EXPECT_EQ(connection_count(), 0u);
    EXPECT_EQ(job_rows(), seeded_rows());
}

TEST_F(DataCommandsTest, DeleteEverythingNeedsExactlyDELETE)
{
    // Only the exact text DELETE is accepted: other letter case, leading or trailing spaces and a
    // trailing newline are all refused with the same message, and nothing is touched after any of
    // them.
    for (std::string confirm : { "delete", "", " DELETE", "DELETE ", "Delete", "DELETE\n" }) {
        auto const reply = delete_everything(*data, *scheduler, confirm);
        ASSERT_TRUE(reply.is_error()) << confirm;
        EXPECT_EQ(reply.error().text, "not confirmed") << confirm;
    }
    expect_nothing_deleted();
}

TEST_F(DataCommandsTest, DeleteEverythingWaitsForRunningJobs)
{
    // Marking one job id as running is enough for the command to refuse before it deletes
    // anything.
    scheduler->running->with([](auto& ids) { ids.insert("inbox-triage"); });

    auto const reply = delete_everything(*data, *scheduler, "DELETE");

    ASSERT_TRUE(reply.is_error());
    EXPECT_EQ(reply.error().text, "A job is running right now. Wait until it finishes, then delete.");
    expect_nothing_deleted();
}

TEST_F(DataCommandsTest, DeleteEverythingThatCannotOpenAFreshFileSaysNothingIsSaved)
{
    // The opener for the fresh database always fails. The reply carries its text, the same text
    // becomes the startup error, the database handle has no path, and the old file is gone without
    // being made again.
    auto const reply = delete_everything_with(*data, *scheduler, "DELETE",
        [](std::filesystem::path const&) -> Result<Database> { return Error { "unable to open database file" }; });

    ASSERT_TRUE(reply.is_error());
    EXPECT_EQ(reply.error().text, "unable to open database file");
    EXPECT_EQ(data->startup_error.get(), startup_error_text("unable to open database file"));
    EXPECT_EQ(data->db.with([](Database& db) { return db.path(); }), std::nullopt);
    EXPECT_FALSE(std::filesystem::exists(data_dir / "welkinor.db"));
    // The job rows are not made again on the stand-in database.
    EXPECT_TRUE(job_rows().empty());
}

TEST_F(DataCommandsTest, TheTableRunsDeleteEverythingWithItsConfirmation)
{
    FakeApplication app;
    app.state().manage(data);
    // Sends one delete_everything call through the command table and returns what the recorder got
    // back, so these checks cover argument parsing and state lookup as well as the command.
    auto call = [&](std::string_view payload) {
        ReplyRecorder recorder;
        EXPECT_TRUE(invoke_handler(app, make_invocation("delete_everything", payload, recorder)));
        return recorder.text();
    };

    // Before the scheduler is managed, the dispatcher reports the missing state field and never
    // runs the command.
    EXPECT_EQ(call(R"({"confirm":"DELETE"})"),
        "error: \"state not managed for field `sched` on command `delete_everything`\"");
    app.state().manage(scheduler);
    // The connector follows the data: the command stops it after a reset.
    app.state().manage(new_mcp_state(app.runtime(), data_dir, data, scheduler->approvals, scheduler));
    // An empty object fails argument parsing, because confirm is required.
    EXPECT_EQ(call(R"({})"),
        "error: \"invalid args `confirm` for command `delete_everything`: command delete_everything missing required "
        "key confirm\"");
    EXPECT_EQ(call(R"({"confirm":"delete"})"), R"(error: "not confirmed")");
    expect_nothing_deleted();

    // Once the scheduler and the connector state are both managed, the exact confirmation runs the
    // whole reset and replies with an empty keychainLeft list.
    EXPECT_EQ(call(R"({"confirm":"DELETE"})"), R"(ok: {"keychainLeft":[]})");
    EXPECT_EQ(connection_count(), 0u);
}

}
}
