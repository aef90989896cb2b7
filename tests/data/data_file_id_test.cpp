// The data file's identity and the entry names that carry it.

#include <gtest/gtest.h>

#include "data/connections.h"
#include "data/data_file_id.h"
#include "data/migrations.h"
#include "data/settings.h"
#include "schema_dump.h"
#include "support/temp_dir.h"

namespace welkinor {
namespace {

using testing::column_texts;

class DataFileIdTest : public testing::TempDirTest {
protected:
    Database opened()
    {
        auto database = open_database(temp / "welkinor.db");
        EXPECT_FALSE(database.is_error()) << database.error().text;
        return database.release_value();
    }
};

// The reader gives what the file keeps; a row that is missing or not an identity is made anew in
// the same write, and the new one is what every later read gives.
TEST_F(DataFileIdTest, AMissingOrGarbledIdentityIsMadeAnewAndKept)
{
    struct Case {
        char const* name;
        std::optional<std::string> stored;
    };
    Case const cases[] = {
        { "missing", std::nullopt },
        { "upper case", "0123456789ABCDEF0123456789ABCDEF" },
        { "31 digits", "0123456789abcdef0123456789abcde" },
        { "33 digits", "0123456789abcdef0123456789abcdef0" },
        { "not hexadecimal", "0123456789abcdef0123456789abcdeg" },
        { "empty", "" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        testing::TempDir const folder;
        auto database = open_database(folder / "welkinor.db").release_value();
        if (c.stored)
            ASSERT_FALSE(set_setting(database, data_file_id_key, *c.stored).is_error());
        else
            ASSERT_FALSE(delete_setting(database, data_file_id_key).is_error());

        auto const made = read_data_file_id(database);

        ASSERT_FALSE(made.is_error()) << made.error().text;
        EXPECT_TRUE(is_data_file_id(made->hex)) << made->hex;
        EXPECT_EQ(column_texts(database, "SELECT value FROM settings WHERE key = 'data_file.id'"),
            std::vector<std::string> { made->hex });
        EXPECT_EQ(read_data_file_id(database).value(), made.value());
    }
}

TEST_F(DataFileIdTest, TheIdentityTheFileKeepsIsReadAsItIs)
{
    auto database = opened();
    auto const kept = column_texts(database, "SELECT value FROM settings WHERE key = 'data_file.id'");
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(read_data_file_id(database).value(), DataFileId { kept[0] });
}

// Only the names connection_entry_name gives for this file carry its identity: not another file's,
// not the bare names of earlier versions, not the names other programs or a person gave.
TEST(EntryOfDataFileTest, OnlyTheNamesGivenForTheFileCarryItsIdentity)
{
    DataFileId const file { "00112233445566778899aabbccddeeff" };
    DataFileId const other { "ffeeddccbbaa99887766554433221100" };
    EXPECT_EQ(connection_entry_name(7, file), "connection-7@00112233445566778899aabbccddeeff");
    struct Case {
        std::string entry;
        bool of_file;
    };
    Case const cases[] = {
        { connection_entry_name(1, file), true },
        { connection_entry_name(9007199254740993, file), true },
        { connection_entry_name(1, other), false },
        { "connection-1", false },
        { "connection-01@" + file.hex, false },
        { "connection-+1@" + file.hex, false },
        { "connection-@" + file.hex, false },
        { "connection-1x@" + file.hex, false },
        { "connection-1@" + file.hex + "@" + file.hex, false },
        { "connection-1@" + file.hex + " ", false },
        { "Connection-1@" + file.hex, false },
        { "bot-token@" + file.hex, false },
        { "@" + file.hex, false },
        { "welkinor-keychain-check", false },
    };
    for (auto const& c : cases)
        EXPECT_EQ(is_entry_of_data_file(c.entry, file), c.of_file) << c.entry;
}

}
}
