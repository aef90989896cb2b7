// The start's sweep of secrets whose connection is gone, on an in-memory store.

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "data/connections.h"
#include "data/orphaned_connection_secrets.h"
#include "platform/secret_store_failure.h"
#include "platform/secret_store_memory.h"
#include "schema_dump.h"
#include "support/data_state_fixture.h"
#include "support/temp_dir.h"

namespace welkinor {
namespace {

using testing::column_texts;
using Entries = std::map<std::string, std::string>;

// An in-memory store whose removals fail with one error, counting them.
class RefusingRemovalsStore final : public SecretStore {
public:
    explicit RefusingRemovalsStore(Error failure)
        : m_failure(std::move(failure))
    {
    }

    Result<void> set(std::string_view entry, std::string_view secret) override { return inner.set(entry, secret); }
    Result<std::optional<std::string>> get(std::string_view entry) override { return inner.get(entry); }
    Result<void> remove(std::string_view) override
    {
        ++removals;
        return m_failure;
    }
    Result<std::vector<std::string>> entry_names() override { return inner.entry_names(); }

    MemorySecretStore inner;
    int removals { 0 };

private:
    Error m_failure;
};

class OrphanedSecretsTest : public testing::TempDirTest {
protected:
    std::shared_ptr<DataState> data_on(std::shared_ptr<SecretStore> store)
    {
        return testing::make_test_data_state(temp.path(), testing::DataFile::OnDisk, std::move(store));
    }

    // A connection whose removal stopped after the row was deleted: its secret is still stored.
    static std::int64_t removal_cut_off(DataState& data, std::string_view kind, std::string_view secret)
    {
        auto const id = add_connection(data, kind, "Gone", "{}", secret).value();
        auto const removed = data.db.with([&](Database& db) { return remove_connection(db, id); });
        EXPECT_FALSE(removed.is_error()) << removed.error().text;
        return id;
    }

    static std::vector<std::string> log_rows(DataState& data)
    {
        return data.db.with([](Database& db) {
            return column_texts(db, "SELECT level || ' ' || source || ': ' || message FROM log ORDER BY rowid");
        });
    }
};

TEST(ConnectionEntryIdTest, OnlyNamesTheProgramMakes)
{
    EXPECT_EQ(connection_entry_id(connection_entry_name(1)), 1);
    EXPECT_EQ(connection_entry_id(connection_entry_name(9007199254740993)), 9007199254740993);
    for (auto const* name : { "connection-", "connection-07", "connection-+7", "connection--7", "connection-0",
             "connection-7x", "connection-7 ", "connection-99999999999999999999", "Connection-7", "welkinor-keychain-check",
             "bot-token", "connection" })
        EXPECT_EQ(connection_entry_id(name), std::nullopt) << name;
}

// Only entries named for a connection and without a row go; the secrets of every connection that
// is still there (a bot's token, a topic, a key) and every other name stay.
TEST_F(OrphanedSecretsTest, RemovesTheConnectionEntriesThatNoRowOwnsAndNothingElse)
{
    auto const store = std::make_shared<MemorySecretStore>();
    auto const data = data_on(store);
    auto const key = add_connection(*data, "ai", "OpenAI", "{}", "sk-key").value();
    auto const bot = add_connection(*data, "telegram", "Telegram", "{}", "123:bot-token").value();
    auto const topic = add_connection(*data, "ntfy", "ntfy", "{}", "topic-x").value();
    auto const without_secret = add_connection(*data, "mail", "No secret", "{}", std::nullopt).value();
    auto const cut_off = removal_cut_off(*data, "mail", "app-password");
    for (auto const* name : { "connection-40", "welkinor-keychain-check", "connection-040", "by-hand", "connection-41x" })
        ASSERT_FALSE(store->set(name, "other").is_error());
    // A row without a secret_ref still is the connection its entry name belongs to.
    ASSERT_FALSE(store->set(connection_entry_name(without_secret), "written before a stop").is_error());
    auto before = store->entries();

    remove_orphaned_connection_secrets(*data);

    before.erase(connection_entry_name(cut_off));
    before.erase("connection-40");
    EXPECT_EQ(store->entries(), before);
    for (auto const id : { key, bot, topic })
        EXPECT_EQ(store->entries().count(connection_entry_name(id)), 1u) << id;
    EXPECT_EQ(log_rows(*data), std::vector<std::string> {});
}

TEST_F(OrphanedSecretsTest, NothingGoesWhileTheDataFileCouldNotBeOpened)
{
    auto const store = std::make_shared<MemorySecretStore>();
    ASSERT_FALSE(store->set("connection-1", "the data file's connection").is_error());
    auto const data = testing::make_test_data_state(temp.path(), testing::DataFile::InMemory, store, "cannot open");

    remove_orphaned_connection_secrets(*data);

    EXPECT_EQ(store->entries(), (Entries { { "connection-1", "the data file's connection" } }));
}

TEST_F(OrphanedSecretsTest, AStoreThatCannotListLeavesAWarnRowAndEverything)
{
    auto const store = std::make_shared<MemorySecretStore>();
    auto const data = data_on(store);
    auto const cut_off = removal_cut_off(*data, "mail", "app-password");
    auto const failure = SecretStoreFailure::cannot_access("no session bus").to_error();
    store->fail_with(failure);

    remove_orphaned_connection_secrets(*data);

    store->fail_with(std::nullopt);
    EXPECT_EQ(store->entries().count(connection_entry_name(cut_off)), 1u);
    EXPECT_EQ(log_rows(*data),
        std::vector<std::string> {
            fmt::format("warn keyring: Could not look for keyring entries of removed connections: {}", failure.text) });
}

// A refused removal is a warn row and the next entry is tried; a store that cannot be reached any
// more ends the sweep, since each further call would hold up the start for its own limit.
TEST_F(OrphanedSecretsTest, ARefusedRemovalIsAWarnRowAndAnUnreachableStoreEndsTheSweep)
{
    struct Case {
        char const* name;
        Error failure;
        std::vector<std::string> tried;
    };
    Case const cases[] = {
        { "locked", SecretStoreFailure::locked("Login").to_error(), { "connection-7", "connection-8" } },
        { "unreachable", SecretStoreFailure::cannot_access("the keyring did not answer within 10 seconds").to_error(),
            { "connection-7" } },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto const store = std::make_shared<RefusingRemovalsStore>(c.failure);
        testing::TempDir const folder;
        auto const data = testing::make_test_data_state(folder.path(), testing::DataFile::OnDisk, store);
        ASSERT_FALSE(store->inner.set("connection-7", "left").is_error());
        ASSERT_FALSE(store->inner.set("connection-8", "left").is_error());

        remove_orphaned_connection_secrets(*data);

        EXPECT_EQ(store->removals, static_cast<int>(c.tried.size()));
        std::vector<std::string> expected;
        for (auto const& name : c.tried)
            expected.push_back(
                fmt::format("warn keyring: Could not remove the keyring entry {} of a removed connection: {}", name,
                    c.failure.text));
        EXPECT_EQ(log_rows(*data), expected);
    }
}

}
}
