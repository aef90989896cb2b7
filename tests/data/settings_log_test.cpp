/*
 * Tests the settings store and the log table against an in-memory data file. The fixture builds a
 * fresh DataState for each test. Work runs either inside the database lock through `locked` or
 * through the DataState-level `save_setting` and `delete_setting`, so both overload families are
 * exercised against one table. Results are checked as dumped row text, with the data file's
 * identity row filtered out so only rows the test wrote remain.
 */
#include <regex>

#include <gtest/gtest.h>

#include "data/log.h"
#include "data/migrations.h"
#include "data/settings.h"
#include "platform/secret_store_memory.h"
#include "schema_dump.h"
#include "support/data_state_fixture.h"

namespace welkinor {
namespace {

using testing::column_texts;
using testing::dump_rows;

class SettingsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // SetUp runs before every test, so each test gets its own in-memory data file and no rows
        // carry over between tests.
        data = testing::make_test_data_state("/nonexistent", testing::DataFile::InMemory);
    }

    template<typename Callable>
    auto locked(Callable&& callable)
    {
        // Passes the callable to `data->db.with`, which runs it against the Database and returns
        // whatever it returns, for example the Result of `get_setting`.
        return data->db.with(std::forward<Callable>(callable));
    }

    // Every row but the data file's identity, which each file has from its making.
    std::vector<std::string> settings_rows()
    {
        auto rows = locked([](Database& db) { return dump_rows(db, "settings"); });
        std::erase_if(rows, [](std::string const& row) { return row.starts_with("'data_file.id'|"); });
        return rows;
    }

    void must_save(std::string_view key, std::string_view value)
    {
        auto saved = save_setting(*data, key, value);
        // A failed ASSERT inside this void helper returns only from the helper, not from the
        // calling test.
        ASSERT_FALSE(saved.is_error()) << saved.error().text;
    }

    std::shared_ptr<DataState> data;
};

TEST_F(SettingsTest, MissingKeyIsNoneNotEmpty)
{
    must_save("empty", "");
    auto const missing = locked([](Database& db) { return get_setting(db, "wizard.done"); });
    ASSERT_FALSE(missing.is_error());
    // A key never written reads as nullopt, while a key saved as "" reads as an empty string, so
    // callers can tell unset from set-to-empty.
    EXPECT_EQ(missing.value(), std::nullopt);
    auto const empty = locked([](Database& db) { return get_setting(db, "empty"); });
    ASSERT_FALSE(empty.is_error());
    EXPECT_EQ(empty.value(), std::optional<std::string>(""));
}

TEST_F(SettingsTest, SettingTwiceKeepsOneRowWithTheSecondValue)
{
    auto first = locked([](Database& db) { return set_setting(db, "mcp.port", "47616"); });
    ASSERT_FALSE(first.is_error()) << first.error().text;
    auto second = save_setting(*data, "mcp.port", "5000");
    ASSERT_FALSE(second.is_error()) << second.error().text;
    // The first write used the locked Database overload and the second the DataState one, yet the
    // table holds one row with the later value.
    EXPECT_EQ(settings_rows(), std::vector<std::string> { "'mcp.port'|'5000'" });
    auto const read = locked([](Database& db) { return get_setting(db, "mcp.port"); });
    EXPECT_EQ(read.value(), std::optional<std::string>("5000"));
}

TEST_F(SettingsTest, DeleteRemovesOnlyItsKeyAndMissingIsNoError)
{
    must_save("a", "1");
    must_save("b", "2");
    delete_setting(*data, "a");
    delete_setting(*data, "never-written");
    // Deleting an absent key is no error through either overload.
    auto const locked_delete = locked([](Database& db) { return delete_setting(db, "never-written"); });
    EXPECT_FALSE(locked_delete.is_error());
    EXPECT_EQ(settings_rows(), std::vector<std::string> { "'b'|'2'" });
}

TEST_F(SettingsTest, DatabaseFailuresAreReported)
{
    locked([](Database& db) { testing::must(db, "INSERT INTO settings VALUES ('blob', x'00')"); });
    auto const blob = locked([](Database& db) { return get_setting(db, "blob"); });
    ASSERT_TRUE(blob.is_error());
    // A blob in the value column makes the read fail rather than return text.
    EXPECT_EQ(blob.error().text, "Invalid column type Blob at index: 0, name: value");

    locked([](Database& db) { testing::must(db, "DROP TABLE settings"); });
    EXPECT_EQ(save_setting(*data, "k", "v").error().text, "no such table: settings");
    // Deleting reports nothing, even here.
    delete_setting(*data, "k");
}

TEST_F(SettingsTest, LogRowsCarryLevelSourceMessageAndTheDatabaseTime)
{
    for (auto const level : { LogLevel::Info, LogLevel::Warn, LogLevel::Error }) {
        auto written = locked([&](Database& db) { return write_log(db, level, "mail", "it's 100% ✓"); });
        ASSERT_FALSE(written.is_error()) << written.error().text;
    }
    // `dump_rows` renders SQL literals, so the apostrophe in "it's" appears doubled.
    EXPECT_EQ(locked([](Database& db) { return dump_rows(db, "log", { "level", "source", "message" }); }),
        (std::vector<std::string> {
            "'info'|'mail'|'it''s 100% ✓'", "'warn'|'mail'|'it''s 100% ✓'", "'error'|'mail'|'it''s 100% ✓'" }));

    std::regex const utc_millis(R"(^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}Z$)");
    auto const times = locked([](Database& db) { return column_texts(db, "SELECT at FROM log"); });
    ASSERT_EQ(times.size(), 3u);
    for (auto const& at : times)
        EXPECT_TRUE(std::regex_match(at, utc_millis)) << at;
    // The stamp is the database's present time, not a fixed or local one.
    auto const recent = locked([](Database& db) {
        // The julianday difference is in days; times 86400 gives seconds, so rows stamped within
        // the last minute count.
        return column_texts(db, "SELECT CAST(count(*) AS TEXT) FROM log WHERE abs(julianday('now') - julianday(at)) * 86400 < 60");
    });
    EXPECT_EQ(recent, std::vector<std::string> { "3" });
}

}
}
