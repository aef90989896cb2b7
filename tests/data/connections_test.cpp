#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "data/ai_roles.h"
#include "data/connections.h"
#include "data/migrations.h"
#include "data/settings.h"
#include "platform/secret_store_memory.h"
#include "schema_dump.h"
#include "support/data_state_fixture.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace welkinor {
namespace {

using testing::dump_rows;

constexpr std::string_view secret = "s3cr3t-Pa55-7f2e";

class ConnectionsTest : public testing::TempDirTest {
protected:
    void SetUp() override
    {
        data = testing::make_test_data_state(temp.path(), testing::DataFile::OnDisk, store);
    }

    std::int64_t must_add(std::string_view kind, std::optional<std::string_view> with_secret,
        std::string_view config = R"({"preset":"openai"})")
    {
        auto added = add_connection(*data, kind, "My connection", config, with_secret);
        EXPECT_FALSE(added.is_error()) << added.error().text;
        return added.is_error() ? -1 : added.value();
    }

    std::vector<std::string> rows(std::vector<std::string> const& columns = { "id", "kind", "secret_ref" })
    {
        return data->db.with([&](Database& db) { return dump_rows(db, "connections", columns); });
    }

    void choose(AiRole role, std::int64_t connection_id)
    {
        auto saved = save_setting(*data, ai_role_setting_key(role), role_choice_json({ connection_id, "model-x" }));
        ASSERT_FALSE(saved.is_error()) << saved.error().text;
    }

    std::optional<std::string> setting(std::string_view key)
    {
        return data->db.with([&](Database& db) { return get_setting(db, key); }).value();
    }

    std::string list_text() { return json::dump(list_connections(*data).value()); }

    std::string entry(std::int64_t id) { return testing::own_entry_name(*data, id); }

    std::shared_ptr<MemorySecretStore> store = std::make_shared<MemorySecretStore>();
    std::shared_ptr<DataState> data;
};

TEST_F(ConnectionsTest, WithoutSecretThereIsNoRefAndNoEntry)
{
    auto const empty = must_add("ai", std::string_view(""));
    auto const none = must_add("stripe", std::nullopt);
    EXPECT_EQ(rows(), (std::vector<std::string> { "1|'ai'|NULL", "2|'stripe'|NULL" }));
    EXPECT_TRUE(store->entries().empty());
    for (auto const id : { empty, none }) {
        auto const found = connection_secret(*data, id);
        ASSERT_FALSE(found.is_error()) << found.error().text;
        EXPECT_EQ(found.value(), std::nullopt);
    }
}

// The entry's name carries the id, the data file's identity and random digits of its own, so no
// other data file of the account (whose ids start at 1 too), no copy of this one and no later
// connection given the same id gives the same name.
TEST_F(ConnectionsTest, SecretGoesToTheStoreUnderANameOfItsOwnThatTheRowNames)
{
    must_add("mail", std::nullopt);
    auto const id = must_add("ai", secret);
    EXPECT_EQ(id, 2);
    auto const name = entry(id);
    EXPECT_EQ(rows(), (std::vector<std::string> { "1|'mail'|NULL", "2|'ai'|'" + name + "'" }));
    EXPECT_EQ(store->entries(), (std::map<std::string, std::string> { { name, std::string(secret) } }));
    EXPECT_EQ(connection_secret(*data, id).value(), std::optional<std::string>(secret));
    EXPECT_EQ(connection_secret(*data, 99).value(), std::nullopt);

    ASSERT_FALSE(store->remove(name).is_error());
    EXPECT_EQ(connection_secret(*data, id).value(), std::nullopt);
    store->fail_with(Error { "Couldn't access platform secure storage: locked" });
    EXPECT_EQ(connection_secret(*data, id).error().text, "Couldn't access platform secure storage: locked");
}

// The row goes again, and its entry is noted for the start: a store that gave up waiting may
// still have kept the secret, and no row names it any more.
TEST_F(ConnectionsTest, RefusedSecretLeavesNoRowAndNotesItsEntry)
{
    store->fail_with(Error { "Platform secure storage failure: no keyring" });
    auto const added = add_connection(*data, "ai", "Key", "{}", secret);
    ASSERT_TRUE(added.is_error());
    EXPECT_EQ(added.error().text, "Platform secure storage failure: no keyring");
    EXPECT_EQ(list_text(), "[]");
    store->fail_with(std::nullopt);
    EXPECT_TRUE(store->entries().empty());
    auto const file = data->db.with([](Database& db) { return testing::kept_data_file_id(db); });
    EXPECT_EQ(testing::random_parts_hidden(setting("keyring.entries_to_remove").value_or("")),
        fmt::format(R"(["connection-1@{}.<random>"])", file));
}

// While the data file could not be opened the program runs on an in-memory database, which names
// the entries: nothing is stored then, with or without a secret, and the start-up error says why.
TEST_F(ConnectionsTest, NothingIsAddedOrStoredWhileTheStartUpErrorStands)
{
    auto const kept = must_add("ai", secret);
    auto const kept_row = load_connections(*data).value().at(0);
    auto const entries = store->entries();
    std::string const startup_error = "Welkinor could not open its data file (file is not a database). It is running "
                                      "without saving anything and no jobs will run.";
    data->startup_error.set(startup_error);

    for (auto const with_secret : { std::optional<std::string_view>(secret), std::optional<std::string_view>() }) {
        auto const added = add_connection(*data, "ai", "Key", "{}", with_secret);
        ASSERT_TRUE(added.is_error());
        EXPECT_EQ(added.error().text, startup_error);
    }
    auto const written = write_connection_secret(*data, identity_of(kept_row), "rotated");
    ASSERT_TRUE(written.is_error());
    EXPECT_EQ(written.error().text, startup_error);

    EXPECT_EQ(rows(), (std::vector<std::string> { fmt::format("{}|'ai'|'{}'", kept, entry(kept)) }));
    EXPECT_EQ(store->entries(), entries);
}

TEST_F(ConnectionsTest, ConfigThatIsNotJsonIsRefusedBeforeAnythingIsWritten)
{
    auto const added = add_connection(*data, "ai", "Key", R"({"preset":)", secret);
    ASSERT_TRUE(added.is_error());
    EXPECT_EQ(added.error().text.rfind("config is not JSON: ", 0), 0u) << added.error().text;
    EXPECT_GT(added.error().text.size(), std::string_view("config is not JSON: ").size());
    EXPECT_EQ(rows(), std::vector<std::string> {});
    EXPECT_TRUE(store->entries().empty());
}

// The database gives the newest row's id out again once that row is removed. The next connection
// under that id gets a name of its own: an entry the removed one left behind (a backup put back
// still names it) is neither written over nor found for it.
TEST_F(ConnectionsTest, AnIdGivenAgainGetsANameOfItsOwn)
{
    must_add("ai", std::string_view("first"));
    auto const largest = must_add("ai", std::string_view("second"));
    auto const removed_entry = entry(largest);
    ASSERT_FALSE(delete_connection(*data, largest).is_error());
    // An entry left behind under the removed connection's name (a removal cut short, say).
    ASSERT_FALSE(store->set(removed_entry, "stale").is_error());

    auto const reused = must_add("mail", std::string_view("third"));
    EXPECT_EQ(reused, largest);
    EXPECT_NE(entry(reused), removed_entry);
    EXPECT_EQ(store->entries().at(entry(reused)), "third");
    EXPECT_EQ(store->entries().at(removed_entry), "stale");
    EXPECT_EQ(connection_secret(*data, reused).value(), "third");
    EXPECT_EQ(rows(), (std::vector<std::string> { "1|'ai'|'" + entry(1) + "'", "2|'mail'|'" + entry(2) + "'" }));
}

TEST_F(ConnectionsTest, DeletingRemovesRowEntryAndOnlyTheRolesNamingIt)
{
    auto const chosen = must_add("ai", secret);
    auto const other = must_add("ai", std::string_view("other-secret"));
    choose(AiRole::Fast, chosen);
    choose(AiRole::Strong, other);
    auto const chosen_entry = entry(chosen);

    ASSERT_FALSE(delete_connection(*data, chosen).is_error());
    EXPECT_EQ(setting("ai.role.fast"), std::nullopt);
    EXPECT_EQ(setting("ai.role.strong"), std::optional<std::string>(R"({"connectionId":2,"model":"model-x"})"));
    EXPECT_EQ(rows(), std::vector<std::string> { "2|'ai'|'" + entry(2) + "'" });
    EXPECT_EQ(store->entries().count(chosen_entry), 0u);
    EXPECT_EQ(store->entries().count(entry(2)), 1u);
}

TEST_F(ConnectionsTest, DeletingTheConnectionOfBothRolesClearsBoth)
{
    auto const id = must_add("ai", secret);
    choose(AiRole::Fast, id);
    choose(AiRole::Strong, id);
    ASSERT_FALSE(delete_connection(*data, id).is_error());
    EXPECT_EQ(setting("ai.role.fast"), std::nullopt);
    EXPECT_EQ(setting("ai.role.strong"), std::nullopt);
}

TEST_F(ConnectionsTest, DeletingSucceedsWithoutEntryAndWithoutRow)
{
    auto const id = must_add("ai", secret);
    ASSERT_FALSE(store->remove(entry(id)).is_error());
    EXPECT_FALSE(delete_connection(*data, id).is_error());
    EXPECT_EQ(rows(), std::vector<std::string> {});
    EXPECT_FALSE(delete_connection(*data, 12345).is_error());
}

// A role naming a removed connection would name whatever connection takes its id next, so the
// roles go in the removal's own write: when they cannot be cleared, nothing is removed.
TEST_F(ConnectionsTest, ARemovalThatCannotClearItsRoleKeepsTheConnectionAndTheRole)
{
    auto const id = must_add("ai", secret);
    choose(AiRole::Strong, id);
    auto const guarded = data->db.with([](Database& db) {
        return db.exec("CREATE TEMP TRIGGER roles_stay BEFORE DELETE ON settings WHEN old.key LIKE 'ai.role.%' "
                       "BEGIN SELECT RAISE(ABORT, 'roles stay'); END");
    });
    ASSERT_FALSE(guarded.is_error()) << guarded.error().text;

    auto const refused = delete_connection(*data, id);
    ASSERT_TRUE(refused.is_error());
    EXPECT_EQ(rows(), (std::vector<std::string> { fmt::format("{}|'ai'|'{}'", id, entry(id)) }));
    EXPECT_EQ(setting("ai.role.strong"), role_choice_json({ id, "model-x" }));
    EXPECT_EQ(store->entries().count(entry(id)), 1u);
}

// What must go with a connection goes in the removal's own write: a refusal keeps the row.
TEST_F(ConnectionsTest, TheRemovalHookSeesTheRowAndItsRefusalKeepsIt)
{
    auto const id = must_add("mail", secret, "{}");
    std::vector<std::string> seen;
    std::optional<Error> refusal = Error { "not now" };
    data->connection_changes.with([&](ConnectionChanges& changes) {
        changes.on_removal = [&](Database& db, ConnectionRow const& row) -> Result<void> {
            TRY(db.execute("INSERT INTO settings(key, value) VALUES ('hook.ran', ?1)", row.kind));
            seen.push_back(fmt::format("{} {} {}", row.id, row.kind, row.created_at.empty() ? "-" : "created"));
            if (refusal)
                return *refusal;
            return ok();
        };
    });

    auto const refused = delete_connection(*data, id);
    ASSERT_TRUE(refused.is_error());
    EXPECT_EQ(refused.error().text, "not now");
    EXPECT_EQ(rows(), (std::vector<std::string> { fmt::format("{}|'mail'|'{}'", id, entry(id)) }));
    EXPECT_EQ(setting("hook.ran"), std::nullopt);
    EXPECT_EQ(store->entries().size(), 1u);

    refusal.reset();
    ASSERT_FALSE(delete_connection(*data, id).is_error());
    EXPECT_EQ(rows(), std::vector<std::string> {});
    EXPECT_EQ(setting("hook.ran"), "mail");
    EXPECT_EQ(seen, (std::vector<std::string> { fmt::format("{} mail created", id), fmt::format("{} mail created", id) }));
}

// A record that kept the connection's creation time names exactly that connection; one that kept
// the id alone names no connection created after the record was.
TEST(ConnectionReferenceTest, NamesTheConnectionByIdAndCreationTime)
{
    std::string const at = "2026-03-01T10:00:00.000Z";
    std::string const before = "2026-03-01T09:59:59.999Z";
    std::string const after = "2026-03-01T10:00:00.001Z";
    struct Case {
        ConnectionReference reference;
        ConnectionIdentity connection;
        bool named;
    };
    Case const cases[] = {
        { { 3, at }, { 3, at }, true },
        { { 3, at }, { 3, after }, false },
        { { 3, at }, { 3, before }, false },
        { { 3, at }, { 4, at }, false },
        // Made at `at` with the id alone.
        { { 3, std::nullopt }, { 3, before }, true },
        { { 3, std::nullopt }, { 3, at }, true },
        { { 3, std::nullopt }, { 3, after }, false },
        { { 3, std::nullopt }, { 4, before }, false },
    };
    for (auto const& c : cases) {
        EXPECT_EQ(is_connection_of(c.reference, at, c.connection), c.named)
            << c.reference.id << " " << c.reference.created_at.value_or("-") << " / " << c.connection.id << " "
            << c.connection.created_at;
    }
}

TEST_F(ConnectionsTest, StoreFailureOnDeleteIsReportedAfterTheRowIsGone)
{
    auto const id = must_add("ai", secret);
    store->fail_with(Error { "Couldn't access platform secure storage: locked" });
    auto const deleted = delete_connection(*data, id);
    ASSERT_TRUE(deleted.is_error());
    EXPECT_EQ(deleted.error().text, "Couldn't access platform secure storage: locked");
    EXPECT_EQ(rows(), std::vector<std::string> {});
}

TEST_F(ConnectionsTest, ListRepliesWithEveryRowInIdOrderAndConfigUnparsed)
{
    EXPECT_EQ(list_text(), "[]");
    must_add("mail", std::nullopt, R"({ "imap": {"host":"h"} })");
    must_add("ai", secret);
    auto const loaded = load_connections(*data);
    ASSERT_FALSE(loaded.is_error()) << loaded.error().text;
    ASSERT_EQ(loaded->size(), 2u);
    EXPECT_EQ(list_text(),
        R"([{"id":1,"kind":"mail","name":"My connection","configJson":"{ \"imap\": {\"host\":\"h\"} }","secretRef":null,"createdAt":")"
            + loaded->at(0).created_at
            + R"("},{"id":2,"kind":"ai","name":"My connection","configJson":"{\"preset\":\"openai\"}","secretRef":")" + entry(2)
            + R"(","createdAt":")"
            + loaded->at(1).created_at + R"("}])");
}

TEST_F(ConnectionsTest, SecretNeverReachesTheFileOrAReply)
{
    auto const id = must_add("ai", secret);
    must_add("telegram", std::string_view("other"));
    store->fail_with(Error { "Platform secure storage failure: no keyring" });
    auto const refused = add_connection(*data, "ai", "Key", "{}", secret);
    ASSERT_TRUE(refused.is_error());
    store->fail_with(std::nullopt);

    std::vector<std::string> replies { refused.error().text, list_text() };
    replies.push_back(delete_connection(*data, id).is_error() ? "delete failed" : "");

    for (auto const& reply : replies)
        EXPECT_EQ(reply.find(secret), std::string::npos) << reply;
    auto const bytes = testing::read_file_bytes(temp / "welkinor.db") + testing::read_file_bytes(temp / "welkinor.db-wal");
    // The rows are there to be scanned (the WAL holds them until a checkpoint).
    EXPECT_NE(bytes.find(entry(2)), std::string::npos);
    EXPECT_EQ(bytes.find(secret), std::string::npos);
    // It really was stored, just not here.
    EXPECT_EQ(store->entries().count(entry(2)), 1u);
}

// A write keyed by a connection id lands only while the row is still the connection that was
// read: not after its removal, and not into a newer connection that was given the same id, even
// at once (the new row's creation time differs).
TEST_F(ConnectionsTest, AWriteBackReachesOnlyTheConnectionItRead)
{
    must_add("ai", std::string_view("first"));
    auto const read_id = must_add("telegram", std::string_view("old-token"));
    auto const read = identity_of(load_connections(*data).value().back());
    auto const write_config = [](Database& database) {
        return database.execute("UPDATE connections SET config_json = '{\"written\":true}' WHERE id = 2");
    };

    auto const read_entry = entry(2);
    EXPECT_EQ(write_connection_row(*data, read, write_config).value(), WriteBack::Written);
    EXPECT_EQ(write_connection_secret(*data, read, "rotated").value(), WriteBack::Written);
    // Its own entry, written over in place.
    EXPECT_EQ(entry(2), read_entry);
    EXPECT_EQ(store->entries().at(read_entry), "rotated");

    // Removed, and at once replaced under the same id.
    ASSERT_FALSE(delete_connection(*data, read_id).is_error());
    EXPECT_EQ(write_connection_row(*data, read, write_config).value(), WriteBack::ConnectionGone);
    EXPECT_EQ(write_connection_secret(*data, read, "rotated-again").value(), WriteBack::ConnectionGone);
    EXPECT_FALSE(store->entries().contains(read_entry));
    auto const newer = must_add("ntfy", std::string_view("topic"), R"({"server":"https://ntfy.sh"})");
    ASSERT_EQ(newer, read_id);
    auto const now = load_connections(*data).value().back();
    EXPECT_NE(now.created_at, read.created_at);

    EXPECT_EQ(write_connection_row(*data, read, write_config).value(), WriteBack::ConnectionGone);
    EXPECT_EQ(write_connection_secret(*data, read, "rotated-again").value(), WriteBack::ConnectionGone);
    EXPECT_EQ(rows({ "id", "kind", "config_json" }),
        (std::vector<std::string> { R"(1|'ai'|'{"preset":"openai"}')", R"(2|'ntfy'|'{"server":"https://ntfy.sh"}')" }));
    EXPECT_EQ(store->entries().at(entry(2)), "topic");
    // A removal by the identity that was read leaves the newer connection alone.
    ASSERT_FALSE(remove_connection_and_roles(*data, read).is_error());
    EXPECT_EQ(rows().size(), 2u);
    ASSERT_FALSE(remove_connection_and_roles(*data, identity_of(now)).is_error());
    EXPECT_EQ(rows().size(), 1u);
}

}
}
