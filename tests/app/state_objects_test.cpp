// The state objects the start builds: from an empty folder, from a folder that cannot hold a data
// file, and from a data file left by a program that stopped while sending.

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/data_status.h"
#include "app/state_objects.h"
#include "data/migrations.h"
#include "data/startup_error.h"
#include "fake_application.h"
#include "jobs/job_runs.h"
#include "phone/ntfy_notifier.h"
#include "phone/telegram_notifier.h"
#include "platform/secret_store_memory.h"
#include "support/data_state_fixture.h"
#include "support/file_modes.h"
#include "support/temp_dir.h"

namespace welkinor {
namespace {

using testing::FakeApplication;

// The first column of every row of `sql`, as text.
std::vector<std::string> texts_of(DataState& data, std::string_view sql)
{
    // Runs the query inside the database accessor and collects column 0 of every row. A NULL
    // becomes the text "NULL" and an unreadable column becomes "?", so a bad row shows up as a
    // mismatch in the compared vector instead of stopping the test.
    return data.db.with([&](Database& database) {
        std::vector<std::string> texts;
        auto statement = database.prepare(sql);
        // A failed prepare is reported as a test failure and returns an empty vector. The caller's
        // comparison then fails too, and no error value is ever read as a statement.
        EXPECT_FALSE(statement.is_error()) << statement.error().text;
        if (statement.is_error())
            return texts;
        while (true) {
            auto step = statement.value().step();
            // Stops on a step error as well as at the end of the rows, so a query that fails
            // partway returns the rows it read before the failure.
            if (step.is_error() || step.value() != StepResult::Row)
                break;
            auto text = statement.value().nullable_text(0);
            texts.push_back(text.is_error() ? "?" : text.value().value_or("NULL"));
        }
        return texts;
    });
}

// The opener records each address it is given and launches nothing. The vector is captured by
// reference, so it must outlive every call; the fixture member does.
LinkOpener recording_opener(std::vector<std::string>& opened)
{
    // Always answers success, so a call through this opener can never come back as a browser
    // failure.
    return LinkOpener([&opened](std::string const& uri) -> Result<void> {
        opened.push_back(uri);
        return ok();
    });
}

// Each test gets a fresh temporary folder from the base, plus a fake application whose state
// registry the build fills, an in-memory secret store and the recorded addresses.
class StateObjectsTest : public testing::TempDirTest {
protected:
    FakeApplication app;
    // Shared, so the test can check by pointer that the built data state holds this same store.
    std::shared_ptr<MemorySecretStore> secrets = std::make_shared<MemorySecretStore>();
    std::vector<std::string> opened;
};

TEST_F(StateObjectsTest, AFreshFolderGetsItsDataFileSeededJobsAndEveryStateHandedOver)
{
    // None of these three levels exists yet, so the build has to create the whole path before it
    // can make the data file.
    auto const folder = temp / "not" / "there" / "yet";
    auto built = build_state_objects(app, folder, secrets, recording_opener(opened));
    ASSERT_FALSE(built.is_error()) << built.error().text;
    auto const& objects = built.value();

    // welkinor.db is the name the build gives the data file inside the folder.
    EXPECT_TRUE(std::filesystem::is_regular_file(folder / "welkinor.db"));
    EXPECT_EQ(objects.data->data_dir, folder);
    EXPECT_EQ(objects.data->secrets, secrets);
    EXPECT_EQ(objects.data->startup_error.get(), std::nullopt);

    std::vector<std::string> job_ids;
    for (auto const& job : objects.jobs)
        job_ids.push_back(job->id);
    // The job list keeps the order the build returns. The table query below orders by id, and here
    // both lists come out alphabetical.
    EXPECT_EQ(job_ids, (std::vector<std::string> { "ai-check", "inbox-triage", "invoice-chasing" }));
    // Every seeded job row starts disabled: enabled is 0 for all three.
    EXPECT_EQ(texts_of(*objects.data, "SELECT id || ':' || enabled FROM jobs ORDER BY id"),
        (std::vector<std::string> { "ai-check:0", "inbox-triage:0", "invoice-chasing:0" }));

    // The phone channels in the order they are asked.
    std::vector<std::string> channels;
    // notifiers_snapshot lists the channels in the order they are asked, with Telegram first and
    // ntfy second.
    for (auto const& notifier : notifiers_snapshot(*objects.approvals))
        channels.emplace_back(notifier->name());
    EXPECT_EQ(channels, (std::vector<std::string> { "telegram", "ntfy" }));
    // The Telegram channel is the state object its commands and the poller take.
    EXPECT_EQ(app.state().find<TelegramNotifier>(), objects.telegram);
    // Pointer equality: the first notifier, the registered one and objects.telegram are one
    // object.
    EXPECT_EQ(notifiers_snapshot(*objects.approvals).front(), objects.telegram);
    // ntfy is only checked for being registered. It has no field in the returned objects to
    // compare against.
    EXPECT_NE(app.state().find<NtfyNotifier>(), nullptr);
    // No TelegramEndpoint was registered before the build, so the bot keeps its built-in base
    // address.
    EXPECT_EQ(objects.telegram->default_api_base(), "https://api.telegram.org");

    // The update state takes its running version from the application.
    EXPECT_EQ(objects.update->version, app.version());
    // Each state object is registered with the application under its own type, and the registered
    // pointer is the one the build returned.
    EXPECT_EQ(app.state().find<DataState>(), objects.data);
    EXPECT_EQ(app.state().find<SchedulerState>(), objects.scheduler);
    EXPECT_EQ(app.state().find<UpdateState>(), objects.update);
}

TEST_F(StateObjectsTest, AHandedOverTelegramEndpointIsTheBotsDefaultBase)
{
    // Registered before the build, so the build finds this endpoint and passes its address to the
    // Telegram notifier as the default base.
    app.state().manage(std::make_shared<TelegramEndpoint>(TelegramEndpoint { "http://127.0.0.1:9" }));
    auto built = build_state_objects(app, temp / "data", secrets, recording_opener(opened));
    ASSERT_FALSE(built.is_error()) << built.error().text;
    EXPECT_EQ(built.value().telegram->default_api_base(), "http://127.0.0.1:9");
}

TEST_F(StateObjectsTest, AFolderThatCannotHoldTheDataFileRunsOnMemoryWithTheStartupError)
{
    // A plain file where the folder should be: neither the folder nor the data file can be made.
    auto const folder = temp / "in-the-way";
    // A regular file now sits at the folder path, so creating the directory there fails.
    std::ofstream(folder) << "not a folder";

    // The build still succeeds. The open failure is kept as a startup error on the data state, not
    // returned as an error.
    auto built = build_state_objects(app, folder, secrets, recording_opener(opened));
    ASSERT_FALSE(built.is_error()) << built.error().text;
    auto& data = *built.value().data;

    auto const startup_error = data.startup_error.get();
    ASSERT_TRUE(startup_error.has_value());
    // Only the prefix is compared. The reason in parentheses after it is not checked.
    EXPECT_TRUE(startup_error->starts_with("Welkinor could not open its data file (")) << *startup_error;
    // A null path means the database in use is in memory, not in a file.
    EXPECT_EQ(data.db.with([](Database& database) { return database.path(); }), std::nullopt);
    // The jobs are there all the same, so the page can show them.
    EXPECT_EQ(texts_of(data, "SELECT id FROM jobs ORDER BY id").size(), 3u);
}

TEST_F(StateObjectsTest, AReadOnlyDataFolderShowsTheStartupErrorAndNoRunStarts)
{
    // The data file of an earlier run that was killed, so its WAL and WAL index are still there
    // (copied while the file is open), in a folder that was then made read-only.
    auto const folder = temp / "data";
    std::filesystem::create_directories(folder);
    // Leaves a data file whose WAL and WAL index remain beside it, as after a run that was killed.
    testing::leave_data_file_of_a_killed_run(folder, temp.path());
    // Made read-only only after the files are placed, so placing them could still write. The guard
    // keeps the folder read-only while it lives.
    testing::ReadOnlyFolder const read_only(folder);

    // Starts as an error so the variable outlives the block below. If the build never assigned it,
    // the assertion fails with "not built".
    Result<StateObjects> built = Error { "not built" };
    {
        // A non-empty text from unavailable() skips the test with that text as the reason.
        // Otherwise the build runs while the guard is alive.
        testing::FileModesHonoured const honoured;
        if (!honoured.unavailable().empty())
            GTEST_SKIP() << honoured.unavailable();
        built = build_state_objects(app, folder, secrets, recording_opener(opened));
    }
    ASSERT_FALSE(built.is_error()) << built.error().text;
    auto& objects = built.value();

    // The same wrapped read-only text must appear in three places: the data state, the status
    // reply and the refusal of a job run.
    auto const expected = startup_error_text("the data file cannot be written: attempt to write a readonly database");
    EXPECT_EQ(objects.data->startup_error.get(), expected);
    auto const status = data_status(*objects.data);
    ASSERT_FALSE(status.is_error()) << status.error().text;
    // data_status gives the page the error under the startupError key.
    EXPECT_EQ(status.value()["startupError"], expected);
    EXPECT_EQ(objects.data->db.with([](Database& database) { return database.path(); }), std::nullopt);

    // The scheduler refuses to start a job run and answers with the startup error, so no run
    // starts on the in-memory fallback.
    auto const run = start_job_run(app.runtime(), *objects.scheduler, "ai-check", false);
    ASSERT_TRUE(run.is_error());
    EXPECT_EQ(run.error().text, expected);
}

TEST_F(StateObjectsTest, SendsCutOffByAStopGoBackToWaitingAndOtherApprovalsStay)
{
    auto const folder = temp / "data";
    {
        std::filesystem::create_directories(folder);
        // Opened in its own block, so this handle is closed before the build opens the same file.
        auto database = open_database(folder / "welkinor.db");
        ASSERT_FALSE(database.is_error()) << database.error().text;
        // One approval is left in the middle of sending and one is already sent. These are the two
        // cases the build must treat differently.
        auto seeded = database.value().exec(
            "INSERT INTO jobs (id) VALUES ('inbox-triage');"
            "INSERT INTO approvals (id, job_id, kind, status, decided_at, decided_via) VALUES"
            " (1, 'inbox-triage', 'email', 'sending', '2026-12-13T10:00:00Z', 'app'),"
            " (2, 'inbox-triage', 'email', 'sent', '2026-12-13T10:00:00Z', 'app');");
        ASSERT_FALSE(seeded.is_error()) << seeded.error().text;
    }

    auto built = build_state_objects(app, folder, secrets, recording_opener(opened));
    ASSERT_FALSE(built.is_error()) << built.error().text;

    // coalesce writes NULL as text so each row reads as one string. The row left sending comes
    // back pending, with its decision time and channel cleared and a warning to check the Sent
    // folder. The sent row is untouched.
    EXPECT_EQ(texts_of(*built.value().data,
                  "SELECT id || '|' || status || '|' || coalesce(decided_at, 'NULL') || '|' || coalesce(decided_via, 'NULL')"
                  " || '|' || coalesce(error, 'NULL') FROM approvals ORDER BY id"),
        (std::vector<std::string> {
            "1|pending|NULL|NULL|Welkinor stopped while sending this. Check your Sent folder before approving it again.",
            "2|sent|2026-12-13T10:00:00Z|app|NULL",
        }));
}

TEST_F(StateObjectsTest, TheUpdateStateOpensItsDownloadPageThroughTheGivenOpener)
{
    auto built = build_state_objects(app, temp / "data", secrets, recording_opener(opened));
    ASSERT_FALSE(built.is_error()) << built.error().text;
    auto& update = *built.value().update;
    // A newer version is set directly, so no check has to run before opening.
    update.latest.set(UpdateInfo { "9.0.0", app.version(), "https://example.test/download/linux" });

    // update_open passes the stored address to the opener handed to the build, which records it.
    ASSERT_FALSE(update_open(update).is_error());
    EXPECT_EQ(opened, (std::vector<std::string> { "https://example.test/download/linux" }));
}

}
}
