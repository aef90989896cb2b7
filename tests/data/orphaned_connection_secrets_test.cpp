// The start's sweep of secrets whose connection is gone, on an in-memory store.

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "data/connections.h"
#include "data/orphaned_connection_secrets.h"
#include "data/settings.h"
#include "platform/secret_store_failure.h"
#include "platform/secret_store_memory.h"
#include "schema_dump.h"
#include "support/data_state_fixture.h"
#include "support/temp_dir.h"

namespace welkinor {
namespace {

using testing::column_texts;
using Entries = std::map<std::string, std::string>;

// An in-memory store whose removals and whose listing fail with the errors given, counting the
// removals it was asked for.
class RefusingStore final : public SecretStore {
public:
    Result<void> set(std::string_view entry, std::string_view secret) override { return inner.set(entry, secret); }
    Result<std::optional<std::string>> get(std::string_view entry) override { return inner.get(entry); }
    Result<void> remove(std::string_view entry) override
    {
        ++removals;
        if (removal_failure)
            return *removal_failure;
        return inner.remove(entry);
    }
    Result<std::vector<std::string>> entry_names() override
    {
        if (listing_failure)
            return *listing_failure;
        return inner.entry_names();
    }

    MemorySecretStore inner;
    std::optional<Error> removal_failure;
    std::optional<Error> listing_failure;
    int removals { 0 };
};

// The settings key under which removals note the entries the start is to remove, as stored.
constexpr std::string_view note_key = "keyring.entries_to_remove";

class OrphanedSecretsTest : public testing::TempDirTest {
protected:
    std::shared_ptr<DataState> data_on(std::shared_ptr<SecretStore> store)
    {
        return testing::make_test_data_state(temp.path(), testing::DataFile::OnDisk, std::move(store));
    }

    struct Removed {
        std::int64_t id { 0 };
        std::string entry;
    };

    // A connection whose removal stopped after the row was deleted with its note: its secret is
    // still stored.
    static Removed removal_cut_off(DataState& data, std::string_view kind, std::string_view secret)
    {
        auto const id = add_connection(data, kind, "Gone", "{}", secret).value();
        auto entry = testing::own_entry_name(data, id);
        auto const removed = data.db.with([&](Database& db) { return remove_connection(db, id); });
        EXPECT_FALSE(removed.is_error()) << removed.error().text;
        return Removed { id, std::move(entry) };
    }

    static std::optional<std::string> note(DataState& data)
    {
        return data.db.with([](Database& db) { return get_setting(db, note_key); }).value();
    }

    static void set_note(DataState& data, std::string_view value)
    {
        ASSERT_FALSE(save_setting(data, note_key, value).is_error());
    }

    static std::vector<std::string> log_rows(DataState& data)
    {
        return data.db.with([](Database& db) {
            return column_texts(db, "SELECT level || ' ' || source || ': ' || message FROM log ORDER BY rowid");
        });
    }
};

// Only the entries this data file's own changes noted go, and only while no row names them (also a
// bare name an earlier version noted). An entry that no row and no note names stays, whatever its
// name: another data folder's, another program's, or one under this file's identity, which a copy
// of the file (a backup put back, the export's copy in use beside it) may name. A noted name that a
// row names is that row's: an earlier version gave the id of a removed connection, and with it the
// entry name, to a connection added since. The store is never asked to list its entries. The note
// is empty afterwards.
TEST_F(OrphanedSecretsTest, RemovesOnlyTheNotedEntriesThatNoRowNames)
{
    auto const store = std::make_shared<RefusingStore>();
    store->listing_failure = SecretStoreFailure::platform_failure("the keyring would not search").to_error();
    auto const data = data_on(store);
    auto const entry = [&](std::int64_t id) { return testing::own_entry_name(*data, id); };
    auto const file = data->db.with([](Database& db) { return testing::kept_data_file_id(db); });
    std::vector<std::string> kept;
    for (auto const& [kind, secret] : { std::pair { "ai", "sk-key" }, std::pair { "telegram", "123:bot-token" } })
        kept.push_back(entry(add_connection(*data, kind, kind, "{}", std::string_view(secret)).value()));
    // The newest row goes, and the next connection is given its id, with a name of its own.
    auto const given_again = removal_cut_off(*data, "mail", "app-password-before");
    ASSERT_EQ(add_connection(*data, "mail", "Added since", "{}", "app-password-since").value(), given_again.id);
    kept.push_back(entry(given_again.id));
    auto const cut_off = removal_cut_off(*data, "mail", "app-password");
    // A connection that an earlier version gave a removed connection's id and entry name.
    auto const earlier = add_connection(*data, "ntfy", "ntfy", "{}", std::nullopt).value();
    auto const earlier_entry = fmt::format("connection-{}@{}", earlier, file);
    ASSERT_FALSE(data->db.with([&](Database& db) { return set_connection_secret_ref(db, earlier, earlier_entry); }).is_error());
    ASSERT_FALSE(store->set(earlier_entry, "topic-x").is_error());
    // Removals an earlier version noted under its bare name and under that name.
    ASSERT_FALSE(store->set("connection-77", "noted by an earlier version").is_error());
    auto const noted = note(*data);
    ASSERT_TRUE(noted.has_value());
    set_note(*data, fmt::format(R"({},"connection-77","{}"])", noted->substr(0, noted->size() - 1), earlier_entry));
    // Entries that no row and no note of this file names: a copy's under this file's identity, in
    // this version's form and the last one's, another data folder's, and entries that are no
    // connection's.
    auto const copys = data->db.with([](Database& db) { return testing::fresh_entry_name(db, 40); });
    for (auto const& name : { copys, fmt::format("connection-41@{}", file),
             std::string("connection-1@ffeeddccbbaa99887766554433221100"), std::string("connection-1"),
             std::string("connection-40"), std::string("welkinor-keychain-check"), std::string("by-hand") })
        ASSERT_FALSE(store->set(name, "other").is_error());
    auto before = store->inner.entries();

    remove_orphaned_connection_secrets(*data);

    for (auto const& gone : { given_again.entry, cut_off.entry, std::string("connection-77") })
        EXPECT_EQ(before.erase(gone), 1u) << gone;
    EXPECT_EQ(store->inner.entries(), before);
    for (auto const& name : kept)
        EXPECT_EQ(store->inner.entries().count(name), 1u) << name;
    EXPECT_EQ(store->inner.entries().at(earlier_entry), "topic-x");
    EXPECT_EQ(note(*data), std::nullopt);
    EXPECT_EQ(log_rows(*data), std::vector<std::string> {});
}

// The removal notes its entry in the write that deletes the row and takes it out of the note once
// the store has removed the entry; an entry the store kept stays noted until a start removes it.
TEST_F(OrphanedSecretsTest, ARemovalNotesItsEntryUntilTheStoreHasRemovedIt)
{
    auto const store = std::make_shared<MemorySecretStore>();
    auto const data = data_on(store);
    std::vector<std::int64_t> ids;
    for (auto const* secret : { "app-password-1", "app-password-2", "sk-3" })
        ids.push_back(add_connection(*data, "mail", secret, "{}", secret).value());

    std::vector<std::string> names;
    for (auto const id : ids)
        names.push_back(testing::own_entry_name(*data, id));

    ASSERT_FALSE(delete_connection(*data, ids[0]).is_error());
    EXPECT_EQ(store->entries().count(names[0]), 0u);
    EXPECT_EQ(note(*data), std::nullopt);

    // The two others are removed while the store cannot be reached: their rows go, their entries stay.
    auto const failure = SecretStoreFailure::cannot_access("no session bus").to_error();
    store->fail_with(failure);
    for (auto const id : { ids[1], ids[2] }) {
        auto const deleted = delete_connection(*data, id);
        ASSERT_TRUE(deleted.is_error());
        EXPECT_EQ(deleted.error().text, failure.text);
    }
    store->fail_with(std::nullopt);
    EXPECT_EQ(load_connections(*data).value().size(), 0u);
    EXPECT_EQ(note(*data),
        fmt::format(R"(["{}","{}"])", names[1], names[2]));
    EXPECT_EQ(store->entries().size(), 2u);

    remove_orphaned_connection_secrets(*data);

    EXPECT_EQ(store->entries(), Entries {});
    EXPECT_EQ(note(*data), std::nullopt);
}

// A note that does not read as a list of names removes nothing: the start cannot tell which
// entries are this file's. The next removal starts the note afresh with its own entry.
TEST_F(OrphanedSecretsTest, ANoteThatCannotBeReadRemovesNothingAndTheNextRemovalStartsItAfresh)
{
    struct Case {
        char const* value;
        char const* fault;
    };
    Case const cases[] = {
        { "connection-1", "expected value at line 1 column 1" },
        { R"({"entries":["connection-1"]})", "invalid type: map, expected a sequence at line 1 column 0" },
        { "[1]", "invalid type: integer `1`, expected a string at line 1 column 2" },
        { R"(["connection-1"] x)", "trailing characters at line 1 column 18" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.value);
        testing::TempDir const folder;
        auto const store = std::make_shared<MemorySecretStore>();
        auto const data = testing::make_test_data_state(folder.path(), testing::DataFile::OnDisk, store);
        auto const cut_off = removal_cut_off(*data, "mail", "app-password");
        set_note(*data, c.value);

        remove_orphaned_connection_secrets(*data);

        EXPECT_EQ(store->entries().count(cut_off.entry), 1u);
        EXPECT_EQ(note(*data), c.value);
        auto const unreadable
            = fmt::format("warn keyring: Could not read which keyring entries removed connections left: {}", c.fault);
        EXPECT_EQ(log_rows(*data), std::vector<std::string> { unreadable });

        auto const next = add_connection(*data, "ai", "Next", "{}", "sk-next").value();
        ASSERT_FALSE(delete_connection(*data, next).is_error());
        EXPECT_EQ(note(*data), std::nullopt);
        EXPECT_EQ(log_rows(*data),
            (std::vector<std::string> { unreadable,
                fmt::format("warn keyring: The list of keyring entries that removed connections left could not be "
                            "read, so it starts again; entries it named stay in the keyring: {}",
                    c.fault) }));
    }
}

// A refused removal is a warn row, the entry stays noted and the next entry is tried; a store
// that cannot be reached any more ends the sweep, since each further call would hold up the start
// for its own limit.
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
        auto const store = std::make_shared<RefusingStore>();
        store->removal_failure = c.failure;
        testing::TempDir const folder;
        auto const data = testing::make_test_data_state(folder.path(), testing::DataFile::OnDisk, store);
        ASSERT_FALSE(store->inner.set("connection-7", "left").is_error());
        ASSERT_FALSE(store->inner.set("connection-8", "left").is_error());
        set_note(*data, R"(["connection-7","connection-8"])");

        remove_orphaned_connection_secrets(*data);

        EXPECT_EQ(store->removals, static_cast<int>(c.tried.size()));
        std::vector<std::string> expected;
        for (auto const& name : c.tried)
            expected.push_back(
                fmt::format("warn keyring: Could not remove the keyring entry {} of a removed connection: {}", name,
                    c.failure.text));
        EXPECT_EQ(log_rows(*data), expected);
        // Whether refused or never tried, each stays noted for the next start.
        EXPECT_EQ(note(*data), R"(["connection-7","connection-8"])");
    }
}

}
}
