// The data status and its credential-store check.

#include <cerrno>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/data_status.h"
#include "data/connections.h"
#include "data/migrations.h"
#include "platform/secret_store_failure.h"
#include "platform/secret_store_memory.h"
#include "support/data_state_fixture.h"
#include "support/temp_dir.h"

namespace welkinor {
namespace {

// The store's failure text is built once, so the same string is both injected into the store and
// expected back in the status.
std::string const store_failure = SecretStoreFailure::cannot_access("no session bus").to_error().text;
// The message expected when the check's entry reads back missing or different.
std::string const not_kept = "The keychain did not keep a test entry. " + std::string(keyring_advice);

// A store whose answers the test chooses, recording every call.
class ScriptedStore final : public SecretStore {
public:
    // Records the call with its secret, then fails only if a set failure was scripted.
    Result<void> set(std::string_view entry, std::string_view secret) override
    {
        record(entry, fmt::format("set {} {}", entry, secret));
        if (set_failure)
            return *set_failure;
        return ok();
    }
    Result<std::optional<std::string>> get(std::string_view entry) override
    {
        record(entry, fmt::format("get {}", entry));
        // Gives the scripted answer whatever entry is asked for, so a case can fake a missing,
        // altered or unreadable entry.
        return get_answer;
    }
    Result<void> remove(std::string_view entry) override
    {
        record(entry, fmt::format("remove {}", entry));
        // Removal always fails, yet the "kept" case still expects ok, so a failed clean-up does
        // not change the check's result.
        return Error { "removal refused" };
    }
    Result<std::vector<std::string>> entry_names() override
    {
        // Listing names no entry, so it adds to calls but not to entries.
        record(std::nullopt, "list");
        return std::vector<std::string> {};
    }

    std::optional<Error> set_failure;
    // The default answer is an empty optional, which reads as an entry the store does not have.
    Result<std::optional<std::string>> get_answer = std::optional<std::string> {};
    std::vector<std::string> calls;
    // The entry of each call that names one.
    std::vector<std::string> entries;

private:
    // The mutex keeps entries and calls in step if the store is called from more than one thread.
    void record(std::optional<std::string_view> entry, std::string call)
    {
        std::scoped_lock lock(m_mutex);
        if (entry)
            entries.emplace_back(*entry);
        calls.push_back(std::move(call));
    }
    std::mutex m_mutex;
};

class DataStatusTest : public testing::TempDirTest {
protected:
    std::shared_ptr<DataState> open_with(std::shared_ptr<SecretStore> store, std::optional<std::string> startup_error = {})
    {
        return testing::make_test_data_state(temp.path(), testing::DataFile::OnDisk, std::move(store), std::move(startup_error));
    }

    std::shared_ptr<MemorySecretStore> memory = std::make_shared<MemorySecretStore>();
};

TEST_F(DataStatusTest, WorkingStoreIsCheckedOnceAndLeavesNoEntry)
{
    auto data = open_with(memory);
    auto const with_key = add_connection(*data, "ai", "one", "{}", "k1");
    ASSERT_FALSE(with_key.is_error());
    ASSERT_FALSE(add_connection(*data, "ai", "two", "{}", std::nullopt).is_error());

    // The status is read straight after the two connections are added; one of them has no secret.
    auto status = read_data_status(*data);
    ASSERT_FALSE(status.is_error()) << status.error().text;
    EXPECT_EQ(status->db_path, (temp / "welkinor.db").string());
    EXPECT_EQ(status->schema_version, current_schema_version);
    // Both connections are counted, including the one without a secret.
    EXPECT_EQ(status->connections, 2u);
    EXPECT_EQ(status->keychain, (KeychainStatus { true, std::nullopt }));
    EXPECT_EQ(status->startup_error, std::nullopt);
    // Only the connection's secret is left: the check removed its entry.
    EXPECT_EQ(memory->entries(),
        (std::map<std::string, std::string> { { testing::own_entry_name(*data, with_key.value()), "k1" } }));
    // A passing check is kept on the data state for later reads.
    EXPECT_EQ(data->keychain_status.get(), (KeychainStatus { true, std::nullopt }));

    // Cached: a store that has failed since is not asked again.
    memory->fail_with(Error { store_failure });
    auto again = read_data_status(*data);
    ASSERT_FALSE(again.is_error());
    EXPECT_TRUE(again->keychain.ok);
}

TEST_F(DataStatusTest, FailingStoreIsReportedNotCachedAndProbedAgain)
{
    // The store fails before the data state opens, so the very first check meets the failure.
    memory->fail_with(Error { store_failure });
    auto data = open_with(memory);

    auto status = read_data_status(*data);
    ASSERT_FALSE(status.is_error()) << status.error().text;
    EXPECT_EQ(status->keychain, (KeychainStatus { false, store_failure }));
    // A failed check is not kept, so the next read probes the store again and this time passes and
    // is cached.
    EXPECT_EQ(data->keychain_status.get(), std::nullopt);

    memory->fail_with(std::nullopt);
    auto again = read_data_status(*data);
    ASSERT_FALSE(again.is_error());
    EXPECT_EQ(again->keychain, (KeychainStatus { true, std::nullopt }));
    EXPECT_EQ(data->keychain_status.get(), (KeychainStatus { true, std::nullopt }));
}

// Every check names an entry of its own afresh and writes, reads back and removes that one
// entry, whatever happened on the way.
TEST_F(DataStatusTest, ProbeWritesReadsAndAlwaysRemoves)
{
    struct Case {
        std::string name;
        std::optional<Error> set_failure;
        Result<std::optional<std::string>> get_answer;
        KeychainStatus expected;
        // The calls, with {} for the check's entry.
        std::vector<std::string> calls;
    };
    // The full sequence is set, get, remove. A refused write skips the read-back but still removes
    // the entry.
    std::vector<std::string> const all_calls { "set {} probe", "get {}", "remove {}" };
    std::vector<Case> const cases {
        { "kept", std::nullopt, std::optional<std::string>("probe"), { true, std::nullopt }, all_calls },
        { "forgotten", std::nullopt, std::optional<std::string>(), { false, not_kept }, all_calls },
        { "changed", std::nullopt, std::optional<std::string>("probe "), { false, not_kept }, all_calls },
        { "unreadable", std::nullopt, Error { "read refused" }, { false, "read refused" }, all_calls },
        { "unwritable", Error { "write refused" }, std::optional<std::string>("probe"), { false, "write refused" },
            { "set {} probe", "remove {}" } },
    };
    // Each check's entry name is a fixed prefix followed by 32 lowercase hex digits.
    std::regex const fresh_entry("welkinor-keychain-check-[0-9a-f]{32}");
    std::set<std::string> entries;
    for (auto const& c : cases) {
        ScriptedStore store;
        store.set_failure = c.set_failure;
        store.get_answer = c.get_answer;
        EXPECT_EQ(probe_keychain(store), c.expected) << c.name;
        ASSERT_FALSE(store.entries.empty()) << c.name;
        auto const& entry = store.entries.front();
        EXPECT_TRUE(std::regex_match(entry, fresh_entry)) << c.name << ": " << entry;
        std::vector<std::string> expected_calls;
        // The call texts are not compile-time format strings, so fmt::runtime is needed to put the
        // entry in place of {}.
        for (auto const& call : c.calls)
            expected_calls.push_back(fmt::format(fmt::runtime(call), entry));
        EXPECT_EQ(store.calls, expected_calls) << c.name;
        entries.insert(entry);
    }
    // No two checks share an entry.
    EXPECT_EQ(entries.size(), cases.size());
}

// The entry's digits are the random source's bytes. A source that fails ends the check with its
// failure before anything is written: there is no shared name to fall back on.
TEST_F(DataStatusTest, ProbeNamesItsEntryFromTheRandomSource)
{
    ScriptedStore store;
    store.get_answer = std::optional<std::string>("probe");
    std::uint8_t next = 0;
    // This source writes 0, 1, 2 and so on into the buffer. Sixteen bytes give the hex digits
    // 000102…0f, and all three calls of one check name that same entry.
    auto const counting = [&](void* buffer, std::size_t length) -> ssize_t {
        for (std::size_t i = 0; i < length; ++i)
            static_cast<std::uint8_t*>(buffer)[i] = next++;
        return static_cast<ssize_t>(length);
    };
    EXPECT_EQ(probe_keychain(store, counting), (KeychainStatus { true, std::nullopt }));
    EXPECT_EQ(store.entries,
        std::vector<std::string>(3, "welkinor-keychain-check-000102030405060708090a0b0c0d0e0f"));

    ScriptedStore untouched;
    auto const failing = [](void*, std::size_t) -> ssize_t {
        // The source fails with -1 and sets errno to ENOSYS; the status message carries that
        // errno's system text.
        errno = ENOSYS;
        return -1;
    };
    EXPECT_EQ(probe_keychain(untouched, failing),
        (KeychainStatus { false, "the system random source failed: Function not implemented" }));
    // No store call at all, not even a removal.
    EXPECT_EQ(untouched.calls, std::vector<std::string> {});
}

TEST_F(DataStatusTest, StartupErrorIsShown)
{
    // A startup error passed in when the data state is built shows up both in the status and under
    // the JSON key startupError.
    auto data = open_with(memory, "Welkinor could not open its data file (disk I/O error).");
    auto status = read_data_status(*data);
    ASSERT_FALSE(status.is_error());
    EXPECT_EQ(status->startup_error, "Welkinor could not open its data file (disk I/O error).");
    EXPECT_EQ(json::dump(data_status_json(status.value())["startupError"]),
        R"("Welkinor could not open its data file (disk I/O error).")");
}

TEST_F(DataStatusTest, UnreadableDatabaseFailsTheStatus)
{
    auto data = open_with(memory);
    // With the connections table dropped, counting connections fails, and the whole status fails
    // with the database's own message.
    ASSERT_FALSE(data->db.with([](Database& db) { return db.exec("DROP TABLE connections"); }).is_error());
    auto status = read_data_status(*data);
    ASSERT_TRUE(status.is_error());
    EXPECT_EQ(status.error().text, "no such table: connections");
}

TEST_F(DataStatusTest, JsonWritesAbsentTextsAsNull)
{
    // The fields, in order, are path, schema version, connection count, keychain result and
    // startup error. The keychain message that is present is written as a string, and the absent
    // startup error is written as null.
    DataStatus const status { "/d/welkinor.db", 4, 3, { false, "locked" }, std::nullopt };
    EXPECT_EQ(json::dump(data_status_json(status)),
        R"({"dbPath":"/d/welkinor.db","schemaVersion":4,"connections":3,"keychain":{"ok":false,"message":"locked"},)"
        R"("startupError":null})");
}

}
}
