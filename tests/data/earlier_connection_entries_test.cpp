// The start's move of secrets that rows of earlier versions keep under bare names, and a write-back
// to such a row, on an in-memory store: the order that a stop at any call leaves safe.

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "data/connection_secrets_at_start.h"
#include "data/connections.h"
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

// What ends the process at a store call: nothing after it runs.
struct Stopped { };

// The account's keyring as one in-memory store that outlives a stop, seen through a store that
// names each call, stops the process at a chosen one and refuses the calls on chosen entries.
class WatchedStore final : public SecretStore {
public:
    explicit WatchedStore(std::shared_ptr<MemorySecretStore> keyring)
        : m_keyring(std::move(keyring))
    {
    }

    Result<void> set(std::string_view entry, std::string_view secret) override
    {
        TRY(call("set", entry));
        return m_keyring->set(entry, secret);
    }
    Result<std::optional<std::string>> get(std::string_view entry) override
    {
        TRY(call("get", entry));
        return m_keyring->get(entry);
    }
    Result<void> remove(std::string_view entry) override
    {
        TRY(call("remove", entry));
        return m_keyring->remove(entry);
    }
    Result<std::vector<std::string>> entry_names() override
    {
        TRY(call("list", ""));
        return m_keyring->entry_names();
    }

    std::vector<std::string> calls;
    // The call (1 for the first) at which the process stops; 0 for none.
    std::size_t stop_at { 0 };
    // Entries whose every call fails with the error.
    std::map<std::string, Error, std::less<>> refused;

private:
    Result<void> call(std::string_view what, std::string_view entry)
    {
        calls.push_back(entry.empty() ? std::string(what) : fmt::format("{} {}", what, entry));
        if (calls.size() == stop_at)
            throw Stopped {};
        if (auto const found = refused.find(entry); found != refused.end())
            return found->second;
        return ok();
    }

    std::shared_ptr<MemorySecretStore> m_keyring;
};

constexpr std::string_view note_key = "keyring.entries_to_remove";
constexpr std::string_view password = "app-pass-earlier";
// Another data folder's secret, under that folder's own name.
constexpr std::string_view other_folders = "connection-1@ffeeddccbbaa99887766554433221100";

// A data folder whose file an earlier version wrote: a mailbox stored under the bare name of its
// id, and the bare entry of a Remove cut off, still noted; the account's keyring beside it.
class EarlierFile {
public:
    EarlierFile()
    {
        start_on(keyring);
        mailbox = add_connection(*data, "mail", "Work", "{}", std::nullopt).value();
        bare = fmt::format("connection-{}", mailbox);
        own = fmt::format("connection-{}@{}.<random>", mailbox,
            data->db.with([](Database& db) { return testing::kept_data_file_id(db); }));
        EXPECT_FALSE(data->db.with([&](Database& db) { return set_connection_secret_ref(db, mailbox, bare); }).is_error());
        EXPECT_FALSE(save_setting(*data, note_key, R"(["connection-3"])").is_error());
        for (auto const& [entry, secret] : Entries { { bare, std::string(password) }, { "connection-3", "app-pass-removed" },
                 { std::string(other_folders), "another folder's" } })
            EXPECT_FALSE(keyring->set(entry, secret).is_error());
    }

    // The program started anew on the folder, with the keyring seen through `store`.
    void start_on(std::shared_ptr<SecretStore> store)
    {
        data.reset();
        data = testing::make_test_data_state(folder.path(), testing::DataFile::OnDisk, std::move(store));
    }

    std::string named_entry() { return load_connections(*data).value().at(0).secret_ref.value(); }
    // What the store was asked, with the random part of each new name hidden.
    static std::vector<std::string> asked(WatchedStore const& store)
    {
        std::vector<std::string> calls;
        for (auto const& call : store.calls)
            calls.push_back(testing::random_parts_hidden(call));
        return calls;
    }
    std::optional<std::string> note() { return data->db.with([](Database& db) { return get_setting(db, note_key); }).value(); }
    std::vector<std::string> log_rows()
    {
        return data->db.with([](Database& db) {
            return column_texts(db, "SELECT level || ' ' || source || ': ' || message FROM log ORDER BY rowid");
        });
    }

    // After the move: the row names an entry of its own, which holds its secret; the bare names
    // are gone and another folder's entry stays.
    void expect_moved()
    {
        auto const named = named_entry();
        EXPECT_EQ(testing::random_parts_hidden(named), own);
        EXPECT_EQ(keyring->entries(),
            (Entries { { named, std::string(password) }, { std::string(other_folders), "another folder's" } }));
        EXPECT_EQ(note(), std::nullopt);
    }

    testing::TempDir const folder;
    std::shared_ptr<MemorySecretStore> const keyring = std::make_shared<MemorySecretStore>();
    std::shared_ptr<DataState> data;
    std::int64_t mailbox { 0 };
    std::string bare;
    // The form of the name the secret moves to: "connection-<id>@<identity>.<random>".
    std::string own;
};

// The move reads the secret, notes a new name and writes the secret under it, names it in the row
// (noting the bare name) and removes the bare entry; then the clean-up removes the noted entry. It
// never lists the store. A stop at any of these calls leaves the row naming an entry that holds its
// secret and another folder's entry where it was, and the next start finishes the move and removes
// the new name a stop left unnamed.
TEST(EarlierEntriesTest, AStopAtAnyCallLeavesTheRowWithItsSecretAndTheNextStartFinishesTheMove)
{
    for (std::size_t stop_at = 1; stop_at <= 5; ++stop_at) {
        EarlierFile file;
        std::vector<std::string> const calls { "get " + file.bare, "set " + file.own, "remove " + file.bare,
            "remove connection-3" };
        SCOPED_TRACE(stop_at <= calls.size() ? "stopped at " + calls[stop_at - 1] : "not stopped");
        auto const watched = std::make_shared<WatchedStore>(file.keyring);
        watched->stop_at = stop_at;
        file.start_on(watched);

        if (stop_at <= calls.size())
            EXPECT_THROW(settle_connection_secrets(*file.data), Stopped);
        else
            settle_connection_secrets(*file.data);

        EXPECT_EQ(EarlierFile::asked(*watched),
            std::vector<std::string>(calls.begin(), calls.begin() + std::min(stop_at, calls.size())));
        EXPECT_EQ(file.keyring->get(file.named_entry()).value(), std::string(password));
        EXPECT_EQ(file.keyring->entries().at(std::string(other_folders)), "another folder's");

        file.start_on(file.keyring);
        settle_connection_secrets(*file.data);
        file.expect_moved();
        EXPECT_EQ(file.log_rows(), std::vector<std::string> {});
    }
}

// A failure after the secret was written under its new name and before the row named it: the row
// still names the bare entry, and the new entry, noted before it was written, is removed.
TEST(EarlierEntriesTest, AnEntryWrittenBeforeTheRowNamedItIsRemovedAndTheRowKeepsItsOwn)
{
    EarlierFile file;
    // The row's write is refused, as a stop right before it leaves it.
    ASSERT_FALSE(file.data->db.with([](Database& db) {
                          return db.exec("CREATE TEMP TRIGGER rows_stay BEFORE UPDATE ON connections "
                                         "BEGIN SELECT RAISE(ABORT, 'rows stay'); END");
                      })
            .is_error());

    settle_connection_secrets(*file.data);

    EXPECT_EQ(file.named_entry(), file.bare);
    EXPECT_EQ(file.keyring->entries(),
        (Entries { { file.bare, std::string(password) }, { std::string(other_folders), "another folder's" } }));
    EXPECT_EQ(file.log_rows(),
        std::vector<std::string> { fmt::format("warn keyring: Could not move the secret of connection {} from the "
                                               "keyring entry {} to a name of its own: rows stay",
            file.mailbox, file.bare) });

    file.start_on(file.keyring);
    settle_connection_secrets(*file.data);
    file.expect_moved();
}

// A row whose entry is missing keeps naming it (its readers ask to connect it again) and nothing
// is written for it; the clean-up goes on.
TEST(EarlierEntriesTest, ARowWhoseEntryIsMissingStaysAsItIs)
{
    EarlierFile file;
    ASSERT_FALSE(file.keyring->remove(file.bare).is_error());

    settle_connection_secrets(*file.data);

    EXPECT_EQ(file.named_entry(), file.bare);
    EXPECT_EQ(file.keyring->entries(), (Entries { { std::string(other_folders), "another folder's" } }));
    EXPECT_EQ(file.note(), std::nullopt);
    EXPECT_EQ(file.log_rows(), std::vector<std::string> {});
}

// A keyring that refuses one entry (a locked one) is a warn row for that row, and the other rows
// and the clean-up go on; a keyring that cannot be reached ends the start's step at once, the
// clean-up included, to be tried again at the next start.
TEST(EarlierEntriesTest, ARefusalIsAWarnRowAndAnUnreachableKeyringEndsTheStep)
{
    auto const locked = SecretStoreFailure::locked("Login").to_error();
    auto const unreachable = SecretStoreFailure::cannot_access("the keyring did not answer within 10 seconds").to_error();
    for (auto const& [name, failure] : { std::pair { "locked", locked }, std::pair { "unreachable", unreachable } }) {
        SCOPED_TRACE(name);
        EarlierFile file;
        auto const key = add_connection(*file.data, "ai", "OpenAI", "{}", std::nullopt).value();
        auto const key_bare = fmt::format("connection-{}", key);
        ASSERT_FALSE(file.data->db.with([&](Database& db) { return set_connection_secret_ref(db, key, key_bare); }).is_error());
        ASSERT_FALSE(file.keyring->set(key_bare, "sk-earlier").is_error());
        auto const watched = std::make_shared<WatchedStore>(file.keyring);
        watched->refused.emplace(file.bare, failure);
        file.start_on(watched);

        settle_connection_secrets(*file.data);

        auto const warned = fmt::format("warn keyring: Could not move the secret of connection {} from the keyring "
                                        "entry {} to a name of its own: {}",
            file.mailbox, file.bare, failure.text);
        EXPECT_EQ(file.log_rows(), std::vector<std::string> { warned });
        EXPECT_EQ(file.named_entry(), file.bare);
        EXPECT_EQ(file.keyring->get(file.bare).value(), std::string(password));
        auto const rows = load_connections(*file.data).value();
        if (failure.text == locked.text) {
            EXPECT_EQ(rows.at(1).secret_ref, testing::own_entry_name(*file.data, key));
            EXPECT_EQ(file.keyring->get(testing::own_entry_name(*file.data, key)).value(), "sk-earlier");
            EXPECT_EQ(file.note(), std::nullopt);
        } else {
            EXPECT_EQ(watched->calls, std::vector<std::string> { "get " + file.bare });
            EXPECT_EQ(rows.at(1).secret_ref, key_bare);
            EXPECT_EQ(file.note(), R"(["connection-3"])");
        }
    }
}

// A write-back (a Microsoft mailbox's new refresh token, a password stored again) to a row that
// still names a bare entry writes under a new name and moves the row the same way; the old entry
// goes, or stays noted for the start when the keyring keeps it. A second write-back writes over
// the row's own entry in place.
TEST(EarlierEntriesTest, AWriteBackToARowOfAnEarlierVersionMovesItToItsOwnName)
{
    for (bool const kept : { false, true }) {
        SCOPED_TRACE(kept ? "the keyring keeps the old entry" : "the old entry goes");
        EarlierFile file;
        auto const watched = std::make_shared<WatchedStore>(file.keyring);
        if (kept)
            watched->refused.emplace(file.bare, SecretStoreFailure::locked("Login").to_error());
        file.start_on(watched);
        auto const row = load_connections(*file.data).value().at(0);

        auto const written = write_connection_secret(*file.data, identity_of(row), "rotated-token");

        ASSERT_FALSE(written.is_error()) << written.error().text;
        EXPECT_EQ(written.value(), WriteBack::Written);
        EXPECT_EQ(EarlierFile::asked(*watched), (std::vector<std::string> { "set " + file.own, "remove " + file.bare }));
        auto const named = file.named_entry();
        EXPECT_EQ(testing::random_parts_hidden(named), file.own);
        EXPECT_EQ(connection_secret(*file.data, file.mailbox).value(), "rotated-token");
        watched->calls.clear();
        ASSERT_FALSE(write_connection_secret(*file.data, identity_of(row), "rotated-again").is_error());
        EXPECT_EQ(watched->calls, (std::vector<std::string> { "set " + named }));
        EXPECT_EQ(file.named_entry(), named);
        EXPECT_EQ(connection_secret(*file.data, file.mailbox).value(), "rotated-again");
        if (kept) {
            EXPECT_EQ(file.keyring->get(file.bare).value(), std::string(password));
            EXPECT_EQ(file.note(), fmt::format(R"(["connection-3","{}"])", file.bare));
        } else {
            EXPECT_EQ(file.keyring->get(file.bare).value(), std::nullopt);
            EXPECT_EQ(file.note(), R"(["connection-3"])");
        }
    }
}

}
}
