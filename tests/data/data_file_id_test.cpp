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

// A new name carries the id, the identity and random digits made for it alone: two secrets of
// the same connection id in the same file (an id given again, a copy of the file) never share one.
TEST(EntryNameTest, EachNewNameIsOneOfItsOwn)
{
    DataFileId const file { "00112233445566778899aabbccddeeff" };
    auto const first = new_connection_entry_name(7, file);
    auto const second = new_connection_entry_name(7, file);
    ASSERT_FALSE(first.is_error()) << first.error().text;
    ASSERT_FALSE(second.is_error()) << second.error().text;
    EXPECT_TRUE(first.value().starts_with("connection-7@00112233445566778899aabbccddeeff.")) << first.value();
    EXPECT_EQ(first.value().size(), std::string_view("connection-7@").size() + 32 + 1 + 32);
    EXPECT_NE(first.value(), second.value());
    EXPECT_TRUE(is_own_entry_name(first.value(), 7, file));
}

// Which names are a connection's own (the row keeps them when a new secret is written) and which
// carry the file's identity (Delete everything removes them): the last version's name without
// random digits carries the identity but is no connection's own any more; another file's, the bare
// names of earlier versions, and names other programs or a person gave are neither.
TEST(EntryNameTest, OwnNamesAndNamesThatCarryTheFilesIdentity)
{
    std::string const file_hex = "00112233445566778899aabbccddeeff";
    std::string const random = "0123456789abcdef0123456789abcdef";
    DataFileId const file { file_hex };
    struct Case {
        std::string entry;
        bool own_of_7;
        bool of_file;
    };
    Case const cases[] = {
        { "connection-7@" + file_hex + "." + random, true, true },
        { "connection-8@" + file_hex + "." + random, false, true },
        { "connection-9007199254740993@" + file_hex + "." + random, false, true },
        { "connection-7@" + file_hex, false, true },
        { "connection-7@ffeeddccbbaa99887766554433221100." + random, false, false },
        { "connection-7@ffeeddccbbaa99887766554433221100", false, false },
        { "connection-7", false, false },
        { "connection-07@" + file_hex + "." + random, false, false },
        { "connection-+7@" + file_hex, false, false },
        { "connection-@" + file_hex, false, false },
        { "connection-7x@" + file_hex, false, false },
        { "connection-7@" + file_hex + "@" + file_hex, false, false },
        { "connection-7@" + file_hex + " ", false, false },
        { "connection-7@" + file_hex + ".", false, false },
        { "connection-7@" + file_hex + "." + random + "." + random, false, false },
        { "connection-7@" + file_hex + "." + random.substr(1), false, false },
        { "connection-7@" + file_hex + ".0123456789ABCDEF0123456789abcdef", false, false },
        { "Connection-7@" + file_hex, false, false },
        { "bot-token@" + file_hex, false, false },
        { "@" + file_hex, false, false },
        { "welkinor-keychain-check", false, false },
    };
    for (auto const& c : cases) {
        EXPECT_EQ(is_own_entry_name(c.entry, 7, file), c.own_of_7) << c.entry;
        EXPECT_EQ(is_entry_of_data_file(c.entry, file), c.of_file) << c.entry;
    }
}

}
}
