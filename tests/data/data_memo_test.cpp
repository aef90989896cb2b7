#include <gtest/gtest.h>

#include "data/data_memo.h"
#include "schema_dump.h"

namespace welkinor {
namespace {

using testing::must;

// Each case is a way the data can change between two reads; a memo that handed back the first
// read after it would show rows that are no longer there.
class DataMemoTest : public ::testing::Test {
protected:
    static Database opened()
    {
        auto database = Database::open_memory();
        if (database.is_error())
            throw std::runtime_error(database.error().text);
        must(database.value(), "CREATE TABLE t (v); INSERT INTO t VALUES ('first')");
        return database.release_value();
    }

    // The rows as the memo hands them back, counting the reads it makes.
    std::vector<std::string> read()
    {
        auto rows = memo.get(database, [&](Database& locked) -> Result<std::vector<std::string>> {
            ++reads;
            return testing::column_texts(locked, "SELECT v FROM t ORDER BY rowid");
        });
        EXPECT_FALSE(rows.is_error()) << rows.error().text;
        return rows.is_error() ? std::vector<std::string> {} : *rows.value();
    }

    Database database = opened();
    DataMemo<std::vector<std::string>> memo;
    int reads = 0;
};

using Rows = std::vector<std::string>;

TEST_F(DataMemoTest, AnUnchangedDataFileIsReadOnce)
{
    EXPECT_EQ(read(), Rows { "first" });
    EXPECT_EQ(read(), Rows { "first" });
    EXPECT_EQ(reads, 1);
}

TEST_F(DataMemoTest, EveryKindOfWriteIsSeenByTheNextRead)
{
    char const* const writes[] {
        "INSERT INTO t VALUES ('second')",
        "UPDATE t SET v = 'changed' WHERE v = 'first'",
        "DELETE FROM t WHERE v = 'second'",
        "DELETE FROM t",
    };
    Rows const expected[] { { "first", "second" }, { "changed", "second" }, { "changed" }, {} };
    (void)read();
    for (std::size_t index = 0; index < std::size(writes); ++index) {
        must(database, writes[index]);
        EXPECT_EQ(read(), expected[index]) << writes[index];
    }
}

TEST_F(DataMemoTest, RowsReadInsideATransactionThatRollsBackAreNotKept)
{
    (void)read();
    auto const outcome = database.transaction([&]() -> Result<void> {
        must(database, "INSERT INTO t VALUES ('never committed')");
        EXPECT_EQ(read(), (Rows { "first", "never committed" }));
        return Error { "rolled back" };
    });
    ASSERT_TRUE(outcome.is_error());
    EXPECT_EQ(read(), Rows { "first" });
}

TEST_F(DataMemoTest, AReplacedConnectionWithTheSameCountOfChangesIsReadAgain)
{
    (void)read();
    // The same script on a new connection: the same number of changes, other rows.
    auto replacement = Database::open_memory().release_value();
    must(replacement, "CREATE TABLE t (v); INSERT INTO t VALUES ('after the reset')");
    database = std::move(replacement);
    EXPECT_EQ(read(), Rows { "after the reset" });
}

TEST_F(DataMemoTest, AFailedReadIsNotKept)
{
    auto const failed = memo.get(database, [](Database&) -> Result<std::vector<std::string>> { return Error { "busy" }; });
    ASSERT_TRUE(failed.is_error());
    EXPECT_EQ(read(), Rows { "first" });
    EXPECT_EQ(reads, 1);
}

}
}
