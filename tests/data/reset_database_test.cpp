// Wiping the stored data: secrets, the data file, and the fresh file in its place.

#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "data/connections.h"
#include "data/migrations.h"
#include "data/reset_database.h"
#include "data/settings.h"
#include "data/startup_error.h"
#include "platform/folder_lock.h"
#include "platform/secret_store_failure.h"
#include "platform/secret_store_memory.h"
#include "platform/system.h"
#include "schema_dump.h"
#include "support/data_state_fixture.h"
#include "support/temp_dir.h"

namespace welkinor {
namespace {

// An in-memory store that refuses to remove the entries it is told to, and to list its entries
// while it is given a listing failure.
class RefusingStore final : public SecretStore {
public:
    Result<void> set(std::string_view entry, std::string_view secret) override { return inner.set(entry, secret); }
    Result<std::optional<std::string>> get(std::string_view entry) override { return inner.get(entry); }
    Result<void> remove(std::string_view entry) override
    {
        if (refused.contains(std::string(entry)))
            return Error { "Platform secure storage failure: locked" };
        return inner.remove(entry);
    }
    Result<std::vector<std::string>> entry_names() override
    {
        if (listing_failure)
            return *listing_failure;
        return inner.entry_names();
    }

    MemorySecretStore inner;
    std::set<std::string> refused;
    std::optional<Error> listing_failure;
};

class ResetDatabaseTest : public testing::TempDirTest {
protected:
    void SetUp() override
    {
        std::filesystem::create_directories(data_dir);
        data = testing::make_test_data_state(data_dir, testing::DataFile::OnDisk, store);
        first = add_connection(*data, "ai", "OpenAI", "{}", "sk-first").value();
        ASSERT_FALSE(add_connection(*data, "mail", "No secret", "{}", std::nullopt).is_error());
        second = add_connection(*data, "stripe", "Stripe", "{}", "rk-second").value();
        ASSERT_FALSE(save_setting(*data, "wizard.done", "1").is_error());
        // As a reset that failed after the file was closed leaves it: the reset clears it.
        data->startup_error.set("an earlier failure");
    }

    std::optional<std::filesystem::path> live_path()
    {
        return data->db.with([](Database& db) { return db.path(); });
    }

    std::size_t connection_count()
    {
        return data->db.with([](Database& db) { return query_connections(db).value().size(); });
    }

    std::optional<std::string> setting(std::string_view key)
    {
        return data->db.with([&](Database& db) { return get_setting(db, key); }).value();
    }

    std::vector<std::string> log_rows()
    {
        return data->db.with([](Database& db) {
            return testing::column_texts(db, "SELECT level || ' ' || source || ': ' || message FROM log ORDER BY rowid");
        });
    }

    std::filesystem::path const data_dir = temp / "data";
    std::shared_ptr<RefusingStore> store = std::make_shared<RefusingStore>();
    std::shared_ptr<DataState> data;
    std::int64_t first { 0 };
    std::int64_t second { 0 };
};

TEST_F(ResetDatabaseTest, RemovesSecretsAndDataAndOpensAFreshFile)
{
    data->keychain_status.set(KeychainStatus { true, std::nullopt });

    auto const left = reset_database(*data);

    ASSERT_FALSE(left.is_error()) << left.error().text;
    EXPECT_TRUE(left->empty());
    EXPECT_TRUE(store->inner.entries().empty());
    EXPECT_EQ(live_path(), data_dir / "welkinor.db");
    EXPECT_EQ(connection_count(), 0u);
    EXPECT_EQ(setting("wizard.done"), std::nullopt);
    EXPECT_EQ(data->db.with([](Database& db) { return read_user_version(db); }).value(), current_schema_version);
    EXPECT_EQ(data->startup_error.get(), std::nullopt);
    // The check of the store is not repeated for a reset.
    EXPECT_EQ(data->keychain_status.get(), (KeychainStatus { true, std::nullopt }));
    // The fresh file is the live one: what is written now is kept on disk.
    ASSERT_FALSE(save_setting(*data, "wizard.done", "1").is_error());
    auto reopened = Database::open_file(data_dir / "welkinor.db");
    ASSERT_FALSE(reopened.is_error());
    EXPECT_EQ(get_setting(reopened.value(), "wizard.done").value(), "1");
}

// The running core's hold on its data folder outlives the data: a second core stays out after a reset.
TEST_F(ResetDatabaseTest, TheDataFoldersLockStaysHeld)
{
    auto held = lock_folder(data_dir);
    ASSERT_FALSE(held.is_error()) << held.error().text;
    ASSERT_TRUE(held.value());

    auto const left = reset_database(*data);
    ASSERT_FALSE(left.is_error()) << left.error().text;
    EXPECT_TRUE(std::filesystem::exists(data_dir / folder_lock_file_name));
    auto const another = lock_folder(data_dir);
    ASSERT_FALSE(another.is_error()) << another.error().text;
    EXPECT_FALSE(another.value());
}

TEST_F(ResetDatabaseTest, TheFileAndItsWalAndShmAreGoneBeforeTheFreshFileOpens)
{
    // The live file runs in WAL mode, so all three exist now.
    for (auto const* name : { "welkinor.db", "welkinor.db-wal", "welkinor.db-shm" })
        ASSERT_TRUE(std::filesystem::exists(data_dir / name)) << name;

    auto const left = reset_database(*data, [&](std::filesystem::path const&) -> Result<Database> {
        // Just before the new file is opened: every old file must be gone.
        for (auto const* name : { "welkinor.db", "welkinor.db-wal", "welkinor.db-shm" })
            EXPECT_FALSE(std::filesystem::exists(data_dir / name)) << name;
        return open_database(data_dir / "welkinor.db");
    });
    ASSERT_FALSE(left.is_error()) << left.error().text;
}

TEST_F(ResetDatabaseTest, AnEntryThatCannotBeRemovedIsListedAndTheRestGoes)
{
    auto const entry = testing::own_entry_name(*data, first);
    store->refused.insert(entry);

    auto const left = reset_database(*data);

    ASSERT_FALSE(left.is_error()) << left.error().text;
    EXPECT_EQ(left.value(), std::vector<std::string> { std::string(application_id()) + " / " + entry });
    EXPECT_EQ(store->inner.entries(), (std::map<std::string, std::string> { { entry, "sk-first" } }));
    EXPECT_EQ(connection_count(), 0u);
    EXPECT_EQ(data->startup_error.get(), std::nullopt);
}

// This data file's entries go, also those that no row names: the entries its removals noted (a
// bare name an earlier version noted too) and those that carry its identity (a removal or a move
// cut off, a copy's of the file; in this version's form or the last one's). Another data folder's
// entries and entries that are no connection's stay; of this file's, what stays is listed, the
// rows' entries first.
TEST_F(ResetDatabaseTest, OnlyThisFilesEntriesGoAndThoseThatStayAreListed)
{
    // Named before the reset: the fresh file has an identity of its own.
    std::map<std::int64_t, std::string> names;
    data->db.with([&](Database& db) {
        names[second] = testing::own_entry_name(db, second);
        names[12] = testing::fresh_entry_name(db, 12);
        names[13] = fmt::format("connection-13@{}", testing::kept_data_file_id(db));
    });
    auto const entry = [&](std::int64_t id) { return names.at(id); };
    ASSERT_FALSE(save_setting(*data, "keyring.entries_to_remove", R"(["connection-9"])").is_error());
    std::map<std::string, std::string> const others { { "connection-1@ffeeddccbbaa99887766554433221100", "another folder's" },
        { "connection-1", "an earlier version's, another folder's" }, { "welkinor-keychain-check", "probe" },
        { "by-hand", "typed in" } };
    for (auto const& [name, secret] : others)
        ASSERT_FALSE(store->inner.set(name, secret).is_error());
    for (auto const& name : { std::string("connection-9"), entry(12), entry(13) })
        ASSERT_FALSE(store->inner.set(name, "left behind").is_error());
    store->refused = { entry(12), entry(second) };

    auto const left = reset_database(*data);

    ASSERT_FALSE(left.is_error()) << left.error().text;
    auto const id = std::string(application_id());
    auto expected = others;
    expected.emplace(entry(12), "left behind");
    expected.emplace(entry(second), "rk-second");
    EXPECT_EQ(store->inner.entries(), expected);
    EXPECT_EQ(left.value(), (std::vector<std::string> { id + " / " + entry(second), id + " / " + entry(12) }));
}

// When the store does not list its entries, the rows' entries and the noted ones still go.
TEST_F(ResetDatabaseTest, AListingThatFailsStillRemovesTheNotedEntries)
{
    ASSERT_FALSE(save_setting(*data, "keyring.entries_to_remove", R"(["connection-9"])").is_error());
    ASSERT_FALSE(store->inner.set("connection-9", "noted by an earlier version").is_error());
    store->listing_failure = SecretStoreFailure::cannot_access("the keyring did not answer within 10 seconds").to_error();

    auto const left = reset_database(*data);

    ASSERT_FALSE(left.is_error()) << left.error().text;
    EXPECT_EQ(left.value(), std::vector<std::string> { std::string(application_id()) + " / " + std::string(unlisted_entries_left) });
    EXPECT_EQ(store->inner.entries(), (std::map<std::string, std::string> {}));
}

// A store that does not list its entries may keep one that no row names: the answer never says
// that nothing is left, and the fresh file's log keeps the store's reason (which names no secret).
TEST_F(ResetDatabaseTest, AListingThatFailsIsNamedAmongWhatIsLeftWithAWarnRow)
{
    auto const id = std::string(application_id());
    auto const unlisted = id + " / any other entries (your keychain did not list them)";
    auto const failure = SecretStoreFailure::cannot_access("the keyring did not answer within 10 seconds").to_error();
    auto const warned = std::vector<std::string> { fmt::format(
        "warn keyring: Delete everything could not list the keyring's entries, so entries that no connection named "
        "may be left in it: {}",
        failure.text) };
    ASSERT_FALSE(store->inner.set("connection-9", "cut-off-secret").is_error());
    store->listing_failure = failure;

    auto const left = reset_database(*data);

    ASSERT_FALSE(left.is_error()) << left.error().text;
    EXPECT_EQ(left.value(), std::vector<std::string> { unlisted });
    // The rows' entries went; what the store did not list stays, as the answer warns.
    EXPECT_EQ(store->inner.entries(), (std::map<std::string, std::string> { { "connection-9", "cut-off-secret" } }));
    EXPECT_EQ(connection_count(), 0u);
    EXPECT_EQ(log_rows(), warned);
    for (auto const& row : log_rows())
        for (auto const* secret : { "sk-first", "rk-second", "cut-off-secret" })
            EXPECT_EQ(row.find(secret), std::string::npos) << row;

    // Entries the store refused come first, and the row is in the newest fresh file alone.
    auto const again = add_connection(*data, "ai", "OpenAI", "{}", "sk-again").value();
    auto const again_entry = testing::own_entry_name(*data, again);
    store->refused = { again_entry };

    auto const left_again = reset_database(*data);

    ASSERT_FALSE(left_again.is_error()) << left_again.error().text;
    EXPECT_EQ(left_again.value(), (std::vector<std::string> { id + " / " + again_entry, unlisted }));
    EXPECT_EQ(log_rows(), warned);
}

TEST_F(ResetDatabaseTest, AFreshFileThatCannotBeOpenedLeavesMemoryInUseAndSaysSo)
{
    auto const left = reset_database(
        *data, [](std::filesystem::path const&) -> Result<Database> { return Error { "disk I/O error" }; });

    ASSERT_TRUE(left.is_error());
    EXPECT_EQ(left.error().text, "disk I/O error");
    EXPECT_EQ(data->startup_error.get(), startup_error_text("disk I/O error"));
    EXPECT_EQ(live_path(), std::nullopt);
    EXPECT_FALSE(std::filesystem::exists(data_dir / "welkinor.db"));
    EXPECT_TRUE(store->inner.entries().empty());
    // The in-memory database is complete and empty, so the program goes on working.
    EXPECT_EQ(connection_count(), 0u);
    EXPECT_FALSE(save_setting(*data, "wizard.done", "1").is_error());
}

TEST_F(ResetDatabaseTest, AFileThatCannotBeDeletedLeavesMemoryInUseAndSaysSo)
{
    // The data folder moved away with the open file still in it, and a plain file in its place:
    // the old data file can then neither be removed nor created anew.
    std::filesystem::rename(data_dir, temp / "moved");
    std::ofstream(data_dir) << "not a folder";

    auto const left = reset_database(*data);

    ASSERT_TRUE(left.is_error());
    auto const expected = "could not delete " + (data_dir / "welkinor.db").string() + ": Not a directory";
    EXPECT_EQ(left.error().text, expected);
    EXPECT_EQ(data->startup_error.get(), startup_error_text(expected));
    EXPECT_EQ(live_path(), std::nullopt);
    EXPECT_EQ(connection_count(), 0u);
}

TEST_F(ResetDatabaseTest, AConnectionsTableThatCannotBeReadChangesNothing)
{
    ASSERT_FALSE(data->db.with([](Database& db) { return db.exec("ALTER TABLE connections RENAME TO kept"); }).is_error());

    auto const left = reset_database(*data);

    ASSERT_TRUE(left.is_error());
    EXPECT_EQ(left.error().text, "no such table: connections");
    EXPECT_EQ(store->inner.entries().size(), 2u);
    EXPECT_EQ(live_path(), data_dir / "welkinor.db");
    EXPECT_EQ(setting("wizard.done"), "1");
    EXPECT_EQ(data->startup_error.get(), "an earlier failure");
}

// A data file that did not open at the start leaves the program on an in-memory database, whose
// rows name none of the file's entries. The reset reads them from the file itself, opened for
// reading alone: its rows' entries, its noted entries and the entries that carry its identity go
// with it. A file that cannot be read at all names none: the answer then says what may be left,
// and the fresh file's log says why; nothing of another data folder's goes either way.
TEST(ResetUnopenedFileTest, TheEntriesOfTheFileThatDidNotOpenGoWithItOrAreNamedAsLeft)
{
    using Entries = std::map<std::string, std::string>;
    for (auto const kind : testing::unopenable_files) {
        SCOPED_TRACE(testing::describe(kind));
        testing::TempDir const folder;
        auto const store = std::make_shared<MemorySecretStore>();
        Entries files;
        {
            auto const file = testing::make_test_data_state(folder.path(), testing::DataFile::OnDisk, store);
            for (auto const* key : { "sk-first", "sk-second" }) {
                auto const id = add_connection(*file, "ai", key, "{}", std::string_view(key)).value();
                files.emplace(testing::own_entry_name(*file, id), key);
            }
            // A removal cut off after its row went, and a secret moved to a new name that no row
            // names yet: only the note and the identity tell them to be this file's.
            auto const cut_off = add_connection(*file, "mail", "Gone", "{}", "app-pass-cut-off").value();
            files.emplace(testing::own_entry_name(*file, cut_off), "app-pass-cut-off");
            ASSERT_FALSE(file->db.with([&](Database& db) { return remove_connection(db, cut_off); }).is_error());
            auto const moved = file->db.with([](Database& db) { return testing::fresh_entry_name(db, 9); });
            ASSERT_FALSE(store->set(moved, "moved, never named").is_error());
            files.emplace(moved, "moved, never named");
        }
        Entries const others { { "connection-1@ffeeddccbbaa99887766554433221100", "another folder's" },
            { "connection-1", "an earlier version's" }, { "by-hand", "typed in" } };
        for (auto const& [name, secret] : others)
            ASSERT_FALSE(store->set(name, secret).is_error());
        auto const path = folder / "welkinor.db";
        testing::make_unopenable(path, kind);
        auto const failure = open_database(path);
        ASSERT_TRUE(failure.is_error());
        auto const data = testing::make_test_data_state(
            folder.path(), testing::DataFile::InMemory, store, startup_error_text(failure.error().text));

        auto const left = reset_database(*data);

        ASSERT_FALSE(left.is_error()) << left.error().text;
        EXPECT_EQ(data->startup_error.get(), std::nullopt);
        auto const logged = data->db.with([](Database& db) {
            return testing::column_texts(db, "SELECT level || ' ' || source || ': ' || message FROM log ORDER BY rowid");
        });
        if (kind == testing::UnopenableFile::NewerVersion) {
            EXPECT_EQ(left.value(), std::vector<std::string> {});
            EXPECT_EQ(store->entries(), others);
            EXPECT_EQ(logged, std::vector<std::string> {});
        } else {
            EXPECT_EQ(left.value(),
                std::vector<std::string> { std::string(application_id())
                    + " / the passwords and keys of the data file that could not be opened" });
            auto expected = others;
            expected.insert(files.begin(), files.end());
            EXPECT_EQ(store->entries(), expected);
            EXPECT_EQ(logged,
                std::vector<std::string> { "warn keyring: Delete everything could not read the data file that did not "
                                           "open, so passwords and keys it named may be left in the keyring: file is "
                                           "not a database" });
        }
    }
}

}
}
