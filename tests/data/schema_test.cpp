/*
 * Checks that open_database and open_memory_database give exactly the schema written out in
 * expected_schema, and that files left by schema versions 1 to 7 reach it with their rows
 * unchanged. open_raw opens a file through Database::open_file, which the tests use to write
 * earlier, newer or odd files that open_database then meets. Further tests cover files that are
 * refused (newer schema, negative version, missing folder, read-only, full disk), a failed
 * migration step, a file another connection is writing to, and the foreign-key, cascade and
 * partial-unique rules. Comparisons use the text dumps from schema_dump, so a difference shows as
 * a text diff.
 */
#include <fstream>
#include <iterator>
#include <set>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "data/migrations.h"
#include "schema_dump.h"
#include "support/data_state_fixture.h"
#include "support/earlier_data_file.h"
#include "support/file_modes.h"
#include "support/files.h"
#include "support/small_disk.h"
#include "support/temp_dir.h"

namespace welkinor {
namespace {

using testing::dump_rows;
using testing::dump_schema;
using testing::must;
using testing::column_names;
using testing::column_texts;
using testing::table_names;

// The schema every new or migrated database must have, written out from the documented tables.
constexpr char const* expected_schema = R"(table ai_usage
  column id INTEGER notnull=0 default=NULL pk=1
  column job_id TEXT notnull=0 default=NULL pk=0
  column provider TEXT notnull=1 default=NULL pk=0
  column model TEXT notnull=1 default=NULL pk=0
  column in_tokens INTEGER notnull=1 default='0' pk=0
  column out_tokens INTEGER notnull=1 default='0' pk=0
  column cost_usd REAL notnull=0 default=NULL pk=0
  column at TEXT notnull=1 default='strftime(''%Y-%m-%dT%H:%M:%fZ'',''now'')' pk=0
  index ai_usage_at (at) unique=0 origin=c
table approvals
  column id INTEGER notnull=0 default=NULL pk=1
  column job_id TEXT notnull=1 default=NULL pk=0
  column run_id INTEGER notnull=0 default=NULL pk=0
  column kind TEXT notnull=1 default=NULL pk=0
  column to_addr TEXT notnull=0 default=NULL pk=0
  column subject TEXT notnull=0 default=NULL pk=0
  column body TEXT notnull=0 default=NULL pk=0
  column meta_json TEXT notnull=1 default='''{}''' pk=0
  column status TEXT notnull=1 default='''pending''' pk=0
  column created_at TEXT notnull=1 default='strftime(''%Y-%m-%dT%H:%M:%fZ'',''now'')' pk=0
  column decided_at TEXT notnull=0 default=NULL pk=0
  column decided_via TEXT notnull=0 default=NULL pk=0
  column dry_run INTEGER notnull=1 default='0' pk=0
  column error TEXT notnull=0 default=NULL pk=0
  column stage_key TEXT notnull=0 default=NULL pk=0
  column notified_json TEXT notnull=1 default='''{}''' pk=0
  foreign key run_id -> runs(id) on delete NO ACTION on update NO ACTION
  foreign key job_id -> jobs(id) on delete NO ACTION on update NO ACTION
  index approvals_by_status (status) unique=0 origin=c
  index approvals_job (job_id,status) unique=0 origin=c
  index approvals_run (run_id) unique=0 origin=c
  index approvals_stage (job_id,stage_key) unique=0 origin=c
  index approvals_to (job_id,expression,stage_key) unique=0 origin=c on approvals(job_id, lower(to_addr), stage_key)
table connections
  column id INTEGER notnull=0 default=NULL pk=1
  column kind TEXT notnull=1 default=NULL pk=0
  column name TEXT notnull=1 default=NULL pk=0
  column config_json TEXT notnull=1 default='''{}''' pk=0
  column secret_ref TEXT notnull=0 default=NULL pk=0
  column created_at TEXT notnull=1 default='strftime(''%Y-%m-%dT%H:%M:%fZ'',''now'')' pk=0
table invoices
  column id INTEGER notnull=0 default=NULL pk=1
  column source TEXT notnull=1 default=NULL pk=0
  column number TEXT notnull=1 default=NULL pk=0
  column customer_name TEXT notnull=0 default=NULL pk=0
  column email TEXT notnull=0 default=NULL pk=0
  column amount_minor INTEGER notnull=1 default=NULL pk=0
  column currency TEXT notnull=1 default=NULL pk=0
  column due_date TEXT notnull=0 default=NULL pk=0
  column paid INTEGER notnull=1 default='0' pk=0
  column updated_at TEXT notnull=1 default='strftime(''%Y-%m-%dT%H:%M:%fZ'',''now'')' pk=0
  index invoices_number (source,number) unique=1 origin=c
table items
  column id INTEGER notnull=0 default=NULL pk=1
  column run_id INTEGER notnull=1 default=NULL pk=0
  column kind TEXT notnull=1 default=NULL pk=0
  column ref TEXT notnull=0 default=NULL pk=0
  column data_json TEXT notnull=1 default='''{}''' pk=0
  foreign key run_id -> runs(id) on delete CASCADE on update NO ACTION
  index items_run (run_id) unique=0 origin=c
table jobs
  column id TEXT notnull=0 default=NULL pk=1
  column enabled INTEGER notnull=1 default='0' pk=0
  column schedule_json TEXT notnull=1 default='''{}''' pk=0
  column trust TEXT notnull=1 default='''ask''' pk=0
  column model_fast TEXT notnull=0 default=NULL pk=0
  column model_strong TEXT notnull=0 default=NULL pk=0
  column last_run_at TEXT notnull=0 default=NULL pk=0
  column state_json TEXT notnull=1 default='''{}''' pk=0
  column enabled_at TEXT notnull=0 default=NULL pk=0
  index sqlite_autoindex_jobs_1 (id) unique=1 origin=pk
table log
  column at TEXT notnull=1 default='strftime(''%Y-%m-%dT%H:%M:%fZ'',''now'')' pk=0
  column level TEXT notnull=1 default=NULL pk=0
  column source TEXT notnull=1 default=NULL pk=0
  column message TEXT notnull=1 default=NULL pk=0
  index log_at (at) unique=0 origin=c
table runs
  column id INTEGER notnull=0 default=NULL pk=1
  column job_id TEXT notnull=1 default=NULL pk=0
  column started_at TEXT notnull=1 default='strftime(''%Y-%m-%dT%H:%M:%fZ'',''now'')' pk=0
  column finished_at TEXT notnull=0 default=NULL pk=0
  column status TEXT notnull=1 default='''running''' pk=0
  column summary TEXT notnull=0 default=NULL pk=0
  column error TEXT notnull=0 default=NULL pk=0
  column dry_run INTEGER notnull=1 default='0' pk=0
  foreign key job_id -> jobs(id) on delete NO ACTION on update NO ACTION
  index runs_job (job_id,started_at) unique=0 origin=c
table sent
  column id INTEGER notnull=0 default=NULL pk=1
  column approval_id INTEGER notnull=0 default=NULL pk=0
  column job_id TEXT notnull=1 default=NULL pk=0
  column to_addr TEXT notnull=1 default=NULL pk=0
  column message_id TEXT notnull=0 default=NULL pk=0
  column stage_key TEXT notnull=0 default=NULL pk=0
  column sent_at TEXT notnull=1 default='strftime(''%Y-%m-%dT%H:%M:%fZ'',''now'')' pk=0
  column copy_owed TEXT notnull=0 default=NULL pk=0
  foreign key job_id -> jobs(id) on delete NO ACTION on update NO ACTION
  foreign key approval_id -> approvals(id) on delete NO ACTION on update NO ACTION
  index sent_approval (approval_id) unique=0 origin=c
  index sent_once (job_id,stage_key) unique=1 origin=c where stage_key IS NOT NULL
  index sent_to_address (job_id,expression) unique=0 origin=c on sent(job_id, lower(to_addr))
table settings
  column key TEXT notnull=0 default=NULL pk=1
  column value TEXT notnull=1 default=NULL pk=0
  index sqlite_autoindex_settings_1 (key) unique=1 origin=pk
user_version 8
)";

// A few rows in every table that existed before version 4, with NULLs, defaults, reals and
// awkward text.
constexpr char const* old_rows = R"(
INSERT INTO settings VALUES ('wizard.done', '1'), ('ai.role.fast', '{"connectionId":1,"model":"m"}');
INSERT INTO connections(kind, name, config_json, secret_ref) VALUES ('ai', 'Model O''Brien', '{"preset":"openai"}', 'connection-1');
INSERT INTO connections(kind, name) VALUES ('mail', 'Post ✉');
INSERT INTO jobs(id, enabled, trust) VALUES ('inbox-triage', 1, 'ask-new'), ('ai-check', 0, 'ask');
INSERT INTO runs(job_id, status, summary, dry_run) VALUES ('inbox-triage', 'ok', 'sorted 3', 1);
INSERT INTO items(run_id, kind, ref, data_json) VALUES (1, 'mail', '<a@b>', '{"x":1}');
INSERT INTO approvals(job_id, run_id, kind, to_addr, subject, body) VALUES ('inbox-triage', 1, 'email', 'a@b.example', 'Re: hi', 'line 1
line 2');
INSERT INTO sent(approval_id, job_id, to_addr, message_id) VALUES (1, 'inbox-triage', 'a@b.example', '<m@x>');
INSERT INTO ai_usage(job_id, provider, model, in_tokens, out_tokens, cost_usd) VALUES (NULL, 'openai', 'm', 10, 20, 0.125);
INSERT INTO log(level, source, message) VALUES ('warn', 'mail', 'slow server');
)";

// EXPECT rather than ASSERT, because ASSERT_ macros can only be used in functions that return
// void; a failure is still recorded with the database's text.
Database open_raw(std::filesystem::path const& path)
{
    auto database = Database::open_file(path);
    EXPECT_FALSE(database.is_error()) << database.error().text;
    return database.release_value();
}

// Each test gets its own temporary folder, and path is the data file inside it, so no test sees
// another's file or its WAL.
class SchemaTest : public testing::TempDirTest {
protected:
    std::filesystem::path const path = temp / "welkinor.db";
};

// The version is checked on its own as well as through the dump, using read_user_version, which
// open_database relies on for deciding on migrations.
TEST_F(SchemaTest, NewFileHasTheDocumentedSchemaAtTheCurrentVersion)
{
    auto database = open_database(path);
    ASSERT_FALSE(database.is_error()) << database.error().text;
    EXPECT_EQ(dump_schema(database.value()), expected_schema);
    auto const version = read_user_version(database.value());
    ASSERT_FALSE(version.is_error());
    EXPECT_EQ(version.value(), current_schema_version);
}

TEST_F(SchemaTest, FileIsInWalModeWithForeignKeysAndBusyTimeout)
{
    auto database = open_database(path);
    ASSERT_FALSE(database.is_error()) << database.error().text;
    auto const pragmas = column_texts(database.value(),
        "SELECT printf('%s %d %d', journal_mode, foreign_keys, timeout) "
        "FROM pragma_journal_mode, pragma_foreign_keys, pragma_busy_timeout");
    EXPECT_EQ(pragmas, std::vector<std::string> { "wal 1 5000" });
}

// A memory database has no path, and must still carry the whole schema and version, as the program
// falls back to one when the file cannot be used.
TEST_F(SchemaTest, MemoryDatabaseHasTheFullSchemaAtTheCurrentVersion)
{
    auto database = open_memory_database();
    ASSERT_FALSE(database.is_error()) << database.error().text;
    EXPECT_FALSE(database->path());
    EXPECT_EQ(dump_schema(database.value()), expected_schema);
}

// The first open writes the data_file.id row; the insert of 'k' follows it, so the dump holds two
// rows with the identity first by rowid. The second open must neither change the schema nor write
// a new identity.
TEST_F(SchemaTest, ReopeningACurrentFileChangesNothing)
{
    std::vector<std::string> settings;
    {
        auto database = open_database(path);
        ASSERT_FALSE(database.is_error()) << database.error().text;
        must(database.value(), "INSERT INTO settings VALUES ('k', 'v')");
        settings = dump_rows(database.value(), "settings");
    }
    auto database = open_database(path);
    ASSERT_FALSE(database.is_error()) << database.error().text;
    EXPECT_EQ(dump_schema(database.value()), expected_schema);
    // The identity made with the file stays what it is.
    ASSERT_EQ(settings.size(), 2u);
    EXPECT_TRUE(settings[0].starts_with("'data_file.id'|'")) << settings[0];
    EXPECT_EQ(dump_rows(database.value(), "settings"), settings);
}

// Each new file gets an identity of its own, which the names of its keyring entries carry.
TEST_F(SchemaTest, EveryNewFileHasAnIdentityOfItsOwn)
{
    std::set<std::string> seen;
    for (int file = 0; file < 3; ++file) {
        // The first database is in memory and the other two are files named 1.db and 2.db; three
        // distinct identities leave three entries in the set.
        auto database = file == 0 ? open_memory_database() : open_database(temp / fmt::format("{}.db", file));
        ASSERT_FALSE(database.is_error()) << database.error().text;
        seen.insert(testing::kept_data_file_id(database.value()));
    }
    EXPECT_EQ(seen.size(), 3u);
}

// The parameter is the earlier schema version the file is written at before open_database migrates
// it.
class OldVersionTest : public SchemaTest, public ::testing::WithParamInterface<int> { };

TEST_P(OldVersionTest, ReachesTheCurrentVersionWithItsRowsIntact)
{
    // Each old table's columns and rows, as the older release left them.
    std::map<std::string, std::pair<std::vector<std::string>, std::vector<std::string>>> before;
    {
        // The old file is written through the raw open, then closed at the end of the block so
        // that open_database meets it as a fresh file on disk.
        auto old = open_raw(path);
        must(old, testing::earlier_schema(GetParam()));
        must(old, old_rows);
        // The invoices table exists only from version 4 on, so only those files get an invoice
        // row.
        if (GetParam() >= 4)
            must(old, "INSERT INTO invoices(source, number, email, amount_minor, currency) VALUES ('csv', 'INV-1', NULL, 12050, 'EUR')");
        // Columns are kept with the rows so that the comparison after migration selects only the
        // columns the old table had; columns added later would otherwise change every row's text.
        for (auto const& table : table_names(old))
            before[table] = { column_names(old, table), dump_rows(old, table) };
    }

    auto database = open_database(path);
    ASSERT_FALSE(database.is_error()) << database.error().text;
    EXPECT_EQ(dump_schema(database.value()), expected_schema);
    // The file gains an identity of its own; every row it had stays as it was.
    before["settings"].second.push_back(
        fmt::format("'data_file.id'|'{}'", testing::kept_data_file_id(database.value())));
    for (auto const& [table, old] : before) {
        auto const& [columns, rows] = old;
        // Guards the comparison itself: a table with no rows in the old file would pass without
        // showing anything.
        EXPECT_FALSE(rows.empty()) << table;
        EXPECT_EQ(dump_rows(database.value(), table, columns), rows) << table;
    }
    // The single approval from old_rows must read the later columns as their defaults, whatever
    // version it came from.
    EXPECT_EQ(dump_rows(database.value(), "approvals", { "dry_run", "error", "stage_key", "notified_json" }),
        std::vector<std::string> { "0|NULL|NULL|'{}'" });
    if (GetParam() < 4) {
        // Files before version 4 had no invoices; the migration creates the table empty.
        EXPECT_EQ(dump_rows(database.value(), "invoices"), std::vector<std::string> {});
    }
    // A send recorded before copies were tracked owes none: its copy was filed or given up then.
    EXPECT_EQ(dump_rows(database.value(), "sent", { "copy_owed" }), std::vector<std::string> { "NULL" });
}

// Every version below the current 8, each run as its own test.
INSTANTIATE_TEST_SUITE_P(Versions, OldVersionTest, ::testing::Values(1, 2, 3, 4, 5, 6, 7));

// Schema 9 is above the 8 this code knows; the open must be refused before any write or journal
// mode change, so the file's bytes stay equal and no WAL, shm or journal file appears next to it.
TEST_F(SchemaTest, NewerFileIsRefusedAndLeftUntouched)
{
    {
        auto newer = open_raw(path);
        must(newer, "CREATE TABLE future (x TEXT); INSERT INTO future VALUES ('kept'); PRAGMA user_version = 9;");
    }
    auto const bytes = testing::read_file_bytes(path);
    ASSERT_FALSE(bytes.empty());

    auto database = open_database(path);
    ASSERT_TRUE(database.is_error());
    EXPECT_EQ(database.error().text, "data file is schema 9, this version knows up to 8; update Welkinor");

    EXPECT_EQ(testing::read_file_bytes(path), bytes);
    EXPECT_FALSE(std::filesystem::exists(temp / "welkinor.db-wal"));
    EXPECT_FALSE(std::filesystem::exists(temp / "welkinor.db-shm"));
    EXPECT_FALSE(std::filesystem::exists(temp / "welkinor.db-journal"));
}

// The version 3 file already holds a table named invoices, so the step that creates invoices
// fails. The dump read back afterwards must equal the one taken before, with user_version still 3
// and the row kept.
TEST_F(SchemaTest, FailedStepLeavesThePreviousVersionAndSchema)
{
    std::string schema_before;
    {
        auto old = open_raw(path);
        must(old, testing::earlier_schema(3));
        must(old, "CREATE TABLE invoices (legacy TEXT); INSERT INTO invoices VALUES ('mine');");
        schema_before = dump_schema(old);
    }

    auto database = open_database(path);
    ASSERT_TRUE(database.is_error());
    EXPECT_EQ(database.error().text, "table invoices already exists");

    auto reopened = open_raw(path);
    EXPECT_EQ(dump_schema(reopened), schema_before);
    EXPECT_NE(schema_before.find("user_version 3\n"), std::string::npos);
    EXPECT_EQ(dump_rows(reopened, "invoices"), std::vector<std::string> { "'mine'" });
}

// The open fails with the text of the failed read passed through as it is, rather than treating -1
// as some version.
TEST_F(SchemaTest, NegativeUserVersionCannotBeRead)
{
    {
        auto odd = open_raw(path);
        must(odd, "PRAGMA user_version = -1");
    }
    auto database = open_database(path);
    ASSERT_TRUE(database.is_error());
    EXPECT_EQ(database.error().text, "Integer -1 out of range at index 0");
}

// A missing folder makes SQLite's own open fail, and its text is returned unchanged.
TEST_F(SchemaTest, UnopenableFileFailsWithTheDatabaseText)
{
    auto database = open_database(temp / "missing-folder" / "welkinor.db");
    ASSERT_TRUE(database.is_error());
    EXPECT_EQ(database.error().text, "unable to open database file");
}

// name becomes the test's name; folder_mode is the mode the data folder is given while
// open_database runs; expected is the exact error text.
struct UnwritableCase {
    char const* name;
    // Whether the WAL and its index are still there, as a killed run leaves them.
    bool wal_left;
    std::filesystem::perms folder_mode;
    char const* expected;
};

class UnwritableFileTest : public SchemaTest, public ::testing::WithParamInterface<UnwritableCase> { };

// A data file that opens for reading alone fails the open, whatever else still works, instead of
// failing every change later.
INSTANTIATE_TEST_SUITE_P(Files, UnwritableFileTest,
    ::testing::Values(
        UnwritableCase { "ReadOnlyFileInAWritableFolder", false, std::filesystem::perms(0755),
            "the data file cannot be written: attempt to write a readonly database" },
        UnwritableCase { "ReadOnlyFolderLeftByAKilledRun", true, std::filesystem::perms(0555),
            "the data file cannot be written: attempt to write a readonly database" },
        // Without the WAL index SQLite cannot even read: that open always failed.
        UnwritableCase { "ReadOnlyFolderAfterACleanStop", false, std::filesystem::perms(0555),
            "attempt to write a readonly database" }),
    [](::testing::TestParamInfo<UnwritableCase> const& param_info) { return std::string(param_info.param.name); });

// Starts from a file with its WAL, as a killed run leaves it; for cases that want a clean stop,
// the raw open and close fold the WAL back first.
TEST_P(UnwritableFileTest, FailsTheOpenAndChangesNothing)
{
    auto const folder = temp / "data";
    std::filesystem::create_directory(folder);
    auto const file = folder / "welkinor.db";
    testing::leave_data_file_of_a_killed_run(folder, temp.path());
    if (!GetParam().wal_left) {
        // A clean stop: the last connection writes the WAL back into the file and removes it.
        auto stopping = open_raw(file);
        must(stopping, "PRAGMA user_version");
    }
    // Confirms each case really starts in the WAL state it names before the folder is made
    // read-only.
    ASSERT_EQ(std::filesystem::exists(folder / "welkinor.db-wal"), GetParam().wal_left);
    auto const bytes = testing::read_file_bytes(file);

    {
        // Both guards live only in this block, so the bytes check and the reopen below run after
        // it ends. When the modes would not take effect, unavailable() holds the reason and the
        // test is skipped with it.
        testing::ReadOnlyFolder const read_only(folder, GetParam().folder_mode);
        testing::FileModesHonoured const honoured;
        if (!honoured.unavailable().empty())
            GTEST_SKIP() << honoured.unavailable();
        auto database = open_database(file);
        ASSERT_TRUE(database.is_error());
        EXPECT_EQ(database.error().text, GetParam().expected);
    }

    // The refused open must not have written to the file, and once the block ends a normal open
    // must work and still find the wizard.done setting the file was left with.
    EXPECT_EQ(testing::read_file_bytes(file), bytes);
    auto reopened = open_database(file);
    ASSERT_FALSE(reopened.is_error()) << reopened.error().text;
    EXPECT_EQ(column_texts(reopened.value(), "SELECT key || '=' || value FROM settings WHERE key <> 'data_file.id'"),
        std::vector<std::string> { "wizard.done=1" });
}

TEST_F(SchemaTest, AFileOnAFullDiskFailsTheOpen)
{
    // Runs on a 1 MiB disk. The first open creates the file with room to spare; after filling the
    // disk, the second open must fail with the full-disk text behind the cannot-be-written prefix.
    // A non-empty result is the reason such a disk could not be made, and the test is skipped with
    // it.
    auto const unavailable = testing::on_small_disk(1024 * 1024, [](std::filesystem::path const& disk) {
        auto const file = disk / "welkinor.db";
        ASSERT_FALSE(open_database(file).is_error());
        // Room for the WAL index but not for a page of the WAL: the file reads, and no change
        // can be kept.
        testing::fill_disk_leaving(disk, 32 * 1024);

        auto database = open_database(file);
        ASSERT_TRUE(database.is_error());
        EXPECT_EQ(database.error().text, "the data file cannot be written: database or disk is full");
    });
    if (!unavailable.empty())
        GTEST_SKIP() << unavailable;
}

TEST_F(SchemaTest, AFileAnotherProgramIsWritingToStillOpens)
{
    ASSERT_FALSE(open_database(path).is_error());
    // The second connection takes the write lock with BEGIN IMMEDIATE and keeps it until the
    // COMMIT below, so open_database runs while another writer holds the file.
    auto other = open_raw(path);
    must(other, "BEGIN IMMEDIATE; INSERT INTO settings VALUES ('theirs', '1');");

    // Their write lock says nothing about whether this program can write: not a failure.
    auto database = open_database(path);
    // Committed only after the open returns, so the open has met the held lock for its whole run.
    must(other, "COMMIT");
    ASSERT_FALSE(database.is_error()) << database.error().text;
    // The reopened connection keeps the 5000 ms busy timeout, so later writes wait for other
    // writers instead of failing at once.
    EXPECT_EQ(column_texts(database.value(), "SELECT printf('%d', timeout) FROM pragma_busy_timeout"), std::vector<std::string> { "5000" });
}

// Each test starts from a fresh current file with one job, inserted so that runs and sent rows
// have a job to point at. The database is held in an optional so that it is filled in only after
// the open's result has been checked.
class ConstraintTest : public SchemaTest {
protected:
    void SetUp() override
    {
        auto opened = open_database(path);
        ASSERT_FALSE(opened.is_error()) << opened.error().text;
        database.emplace(opened.release_value());
        must(*database, "INSERT INTO jobs(id) VALUES ('inbox-triage')");
    }
    std::optional<Database> database;
};

// Foreign keys are on for this connection, so a run naming no job is refused.
TEST_F(ConstraintTest, RunForAMissingJobIsRefused)
{
    auto inserted = database->exec("INSERT INTO runs(job_id) VALUES ('no-such-job')");
    ASSERT_TRUE(inserted.is_error());
    EXPECT_EQ(inserted.error().text, "FOREIGN KEY constraint failed");
}

// items.run_id cascades on delete, so deleting run 1 removes both of its items and leaves run 2's.
TEST_F(ConstraintTest, DeletingARunDeletesItsItemsOnly)
{
    must(*database, "INSERT INTO runs(id, job_id) VALUES (1, 'inbox-triage'), (2, 'inbox-triage');"
                    "INSERT INTO items(run_id, kind) VALUES (1, 'a'), (1, 'b'), (2, 'c');"
                    "DELETE FROM runs WHERE id = 1;");
    EXPECT_EQ(dump_rows(*database, "items", { "run_id", "kind" }), std::vector<std::string> { "2|'c'" });
}

// sent_once is unique on (job_id, stage_key) only where stage_key is not NULL: two NULL rows for
// the same job are allowed, while a second 'inv-1:1' is refused even to another address.
TEST_F(ConstraintTest, SentOnceLimitsOnlyNonNullStageKeys)
{
    must(*database, "INSERT INTO sent(job_id, to_addr, stage_key) VALUES ('inbox-triage', 'a@x', NULL);"
                    "INSERT INTO sent(job_id, to_addr, stage_key) VALUES ('inbox-triage', 'a@x', NULL);"
                    "INSERT INTO sent(job_id, to_addr, stage_key) VALUES ('inbox-triage', 'a@x', 'inv-1:1');");
    auto again = database->exec("INSERT INTO sent(job_id, to_addr, stage_key) VALUES ('inbox-triage', 'b@x', 'inv-1:1')");
    ASSERT_TRUE(again.is_error());
    EXPECT_EQ(again.error().text, "UNIQUE constraint failed: sent.job_id, sent.stage_key");
    EXPECT_EQ(dump_rows(*database, "sent", { "stage_key" }), (std::vector<std::string> { "NULL", "NULL", "'inv-1:1'" }));
}

}
}
