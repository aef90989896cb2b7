/*
 * Tests of the connection wrapper: positional binding, typed column reads whose errors name the
 * stored type, index and column, error text passed on from the database, transactions that commit
 * or roll back, a light-durability commit that survives a killed process, cached statements, and
 * the lock around the data state's connection. DatabaseTest gives each test a fresh in-memory
 * connection holding an untyped table t. Its rows() shows values as dump_rows prints them: text in
 * quotes, NULL bare. The file-backed tests use their own temporary folders so that a second
 * connection or process can open the same file.
 */
#include <coroutine>
#include <csignal>
#include <stdexcept>

#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/awaitable.hpp>
#include <gtest/gtest.h>

#include "data/data_state.h"
#include "data/migrations.h"
#include "data/settings.h"
#include "platform/secret_store_memory.h"
#include "schema_dump.h"
#include "support/data_state_fixture.h"
#include "support/temp_dir.h"

namespace welkinor {
namespace {

using testing::column_texts;
using testing::must;

// The lock refuses coroutines: the check must recognise what a coroutine would hand back.
static_assert(Awaitable<boost::asio::awaitable<void>>);
// A bare awaiter such as std::suspend_always counts as awaitable too, not only an asio coroutine's
// return type.
static_assert(Awaitable<std::suspend_always>);
// A Result is not awaitable, so callbacks returning Result stay allowed under the lock.
static_assert(!Awaitable<Result<int>>);
static_assert(!Awaitable<int>);

class DatabaseTest : public ::testing::Test {
protected:
    // An ASSERT failure here returns from SetUp and leaves the optional empty, which is why the
    // connection is held in an optional.
    void SetUp() override
    {
        auto opened = Database::open_memory();
        ASSERT_FALSE(opened.is_error()) << opened.error().text;
        database.emplace(opened.release_value());
        must(*database, "CREATE TABLE t (v)");
    }

    std::vector<std::string> rows() { return testing::dump_rows(*database, "t"); }

    std::optional<Database> database;
};

TEST_F(DatabaseTest, BindsEachKindOfValueByPosition)
{
    // An empty optional binds as NULL and a filled one as its text, as the fifth and sixth
    // expected rows show.
    std::optional<std::string> const none;
    std::optional<std::string> const some = "opt";
    auto insert = [&](auto const& value) {
        auto result = database->execute("INSERT INTO t(v) VALUES (?1)", value);
        EXPECT_FALSE(result.is_error()) << result.error().text;
    };
    insert(std::string_view("text"));
    // This is -(2^53 + 1), which no double holds exactly, so the exact value in the dump shows the
    // binding kept it a 64-bit integer.
    insert(std::int64_t { -9007199254740993 });
    insert(7);
    insert(2.5);
    insert(nullptr);
    insert(none);
    insert(some);
    // A value is data, never SQL.
    insert(std::string("x'); DROP TABLE t; --"));
    // The injected text is stored as one value; the dump doubles its quote, and table t still
    // exists to be read.
    EXPECT_EQ(rows(),
        (std::vector<std::string> {
            "'text'", "-9007199254740993", "7", "2.5", "NULL", "NULL", "'opt'", "'x''); DROP TABLE t; --'" }));
}

TEST_F(DatabaseTest, BindsSeveralValuesInOrder)
{
    must(*database, "CREATE TABLE pair (a, b, c)");
    // Parameters are matched by number, not by position in the SQL: ?3 takes 3.5 into a, ?1 takes
    // "first" into b, and ?2 takes 2 into c.
    auto inserted = database->execute("INSERT INTO pair VALUES (?3, ?1, ?2)", "first", 2, 3.5);
    ASSERT_FALSE(inserted.is_error()) << inserted.error().text;
    EXPECT_EQ(testing::dump_rows(*database, "pair"), std::vector<std::string> { "3.5|'first'|2" });
}

TEST_F(DatabaseTest, ReadsColumnsByTypeAndRefusesOtherTypes)
{
    // One row with a text, a NULL, an integer, a real and a blob, at indexes 0 to 4.
    auto statement = database->prepare("SELECT 'text', NULL, 42, 1.5, x'00'");
    ASSERT_FALSE(statement.is_error());
    ASSERT_EQ(statement->step().value(), StepResult::Row);

    EXPECT_EQ(statement->text(0).value(), "text");
    EXPECT_EQ(statement->nullable_text(0).value(), std::optional<std::string>("text"));
    EXPECT_EQ(statement->nullable_text(1).value(), std::nullopt);
    EXPECT_EQ(statement->i64(2).value(), 42);
    EXPECT_EQ(statement->real(3).value(), 1.5);
    // A sum over no rows is the integer 0: real reads it as 0.0.
    EXPECT_EQ(statement->real(2).value(), 42.0);

    // For an expression column, the name in the message is the expression's own SQL text.
    EXPECT_EQ(statement->text(1).error().text, "Invalid column type Null at index: 1, name: NULL");
    EXPECT_EQ(statement->text(2).error().text, "Invalid column type Integer at index: 2, name: 42");
    EXPECT_EQ(statement->nullable_text(4).error().text, "Invalid column type Blob at index: 4, name: x'00'");
    EXPECT_EQ(statement->i64(0).error().text, "Invalid column type Text at index: 0, name: 'text'");
    EXPECT_EQ(statement->i64(3).error().text, "Invalid column type Real at index: 3, name: 1.5");
    EXPECT_EQ(statement->real(1).error().text, "Invalid column type Null at index: 1, name: NULL");
    // An index past the last column is an error as well, not a crash.
    EXPECT_TRUE(statement->text(5).is_error());

    // After the only row the statement reports Done.
    EXPECT_EQ(statement->step().value(), StepResult::Done);
}

TEST_F(DatabaseTest, ErrorsAreTheDatabaseOwnText)
{
    EXPECT_EQ(database->exec("SELECT * FROM nope").error().text, "no such table: nope");
    EXPECT_EQ(database->prepare("SELEC 1").error().text, "near \"SELEC\": syntax error");
    auto statement = database->prepare("SELECT ?1");
    ASSERT_FALSE(statement.is_error());
    // The statement has one parameter, so binding index 2 fails with the database's own message.
    EXPECT_EQ(statement->bind(2, 1).error().text, "column index out of range");
}

TEST_F(DatabaseTest, TransactionCommitsOnSuccess)
{
    auto result = database->transaction([&]() -> Result<int> {
        // On an error, TRY returns it from the lambda, and the transaction then rolls back.
        TRY(database->execute("INSERT INTO t(v) VALUES (?1)", 1));
        return 5;
    });
    ASSERT_FALSE(result.is_error()) << result.error().text;
    EXPECT_EQ(result.value(), 5);
    EXPECT_EQ(rows(), std::vector<std::string> { "1" });
}

TEST_F(DatabaseTest, TransactionRollsBackOnErrorAndOnException)
{
    auto failed = database->transaction([&]() -> Result<void> {
        TRY(database->execute("INSERT INTO t(v) VALUES (?1)", 1));
        return Error { "stop" };
    });
    ASSERT_TRUE(failed.is_error());
    EXPECT_EQ(failed.error().text, "stop");

    // An exception is not turned into an error Result; it passes on out of transaction, after the
    // insert of 2 is rolled back.
    EXPECT_THROW((void)database->transaction([&]() -> Result<void> {
        TRY(database->execute("INSERT INTO t(v) VALUES (?1)", 2));
        throw std::runtime_error("boom");
    }),
        std::runtime_error);

    EXPECT_EQ(rows(), std::vector<std::string> {});
    // No transaction was left open: a new one can begin.
    auto again = database->transaction([&]() -> Result<void> { return database->execute("INSERT INTO t(v) VALUES (3)"); });
    EXPECT_FALSE(again.is_error()) << again.error().text;
    EXPECT_EQ(rows(), std::vector<std::string> { "3" });
}

// A commit left for the next flush skips only the flush of the disk: the program killed right after
// it still finds it in the file, and the connection flushes every later commit again, however the
// light transaction ended.
TEST(DatabaseFile, ACommitLeftForTheNextFlushSurvivesAKilledProgramAndLaterCommitsFlushAgain)
{
    testing::TempDir folder;
    auto const path = folder.path() / "welkinor.db";
    {
        auto created = open_database(path);
        ASSERT_FALSE(created.is_error()) << created.error().text;
        must(created.value(), "CREATE TABLE t (v)");
    }
    // The child is killed with SIGKILL, so no destructor or close runs; only what the commit put
    // in the file remains.
    pid_t const child = ::fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
        auto opened = open_database(path);
        if (opened.is_error())
            ::_exit(1);
        auto& db = opened.value();
        auto const written
            = db.transaction([&] { return db.execute("INSERT INTO t(v) VALUES (1)"); }, Durability::WithNextFlush);
        if (written.is_error())
            ::_exit(2);
        ::kill(::getpid(), SIGKILL);
        ::_exit(3);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // Exit codes 1 to 3 would mean the open failed, the write failed, or the kill did not happen;
    // only death by SIGKILL shows the commit returned first.
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the child ended with " << status;

    auto opened = open_database(path);
    ASSERT_FALSE(opened.is_error()) << opened.error().text;
    auto& db = opened.value();
    EXPECT_EQ(testing::dump_rows(db, "t"), std::vector<std::string> { "1" });

    // Every failure gives -1, which can never equal the level expected below.
    auto const level = [&]() -> std::int64_t {
        auto statement = db.prepare("PRAGMA synchronous");
        if (statement.is_error())
            return -1;
        auto const stepped = statement->step();
        if (stepped.is_error() || stepped.value() != StepResult::Row)
            return -1;
        auto const value = statement->i64(0);
        return value.is_error() ? -1 : value.value();
    };
    // In SQLite, synchronous level 2 is FULL.
    constexpr std::int64_t full = 2;
    EXPECT_EQ(level(), full);
    auto const light = db.transaction([&] { return db.execute("INSERT INTO t(v) VALUES (2)"); }, Durability::WithNextFlush);
    EXPECT_FALSE(light.is_error()) << light.error().text;
    // The light commit left the connection at FULL, and so did the failed light transaction below,
    // so the level is restored on both paths.
    EXPECT_EQ(level(), full);
    auto const failed = db.transaction([&]() -> Result<void> { return Error { "stop" }; }, Durability::WithNextFlush);
    EXPECT_TRUE(failed.is_error());
    EXPECT_EQ(level(), full);
    // The failed light transaction added no row.
    EXPECT_EQ(testing::dump_rows(db, "t"), (std::vector<std::string> { "1", "2" }));
}

// A kept statement must come back as new: from its first row, with no value of its last use.
TEST_F(DatabaseTest, CachedStatementComesBackResetAndUnbound)
{
    must(*database, "INSERT INTO t(v) VALUES ('a'), ('b'), ('c')");
    // Each call fetches the statement from the cache again, so each call gets back the statement
    // the previous call left after its first row.
    auto const first_row = [&](std::optional<std::string> const& bound) {
        auto statement = database->prepare_cached("SELECT v, ?1 FROM t ORDER BY v");
        EXPECT_FALSE(statement.is_error());
        if (bound) {
            EXPECT_FALSE(statement.value()->bind(1, *bound).is_error());
        }
        EXPECT_EQ(statement.value()->step().value(), StepResult::Row);
        // Left after its first row, as a read of the newest entry leaves it.
        return std::pair(statement.value()->text(0).value(), statement.value()->nullable_text(1).value());
    };
    EXPECT_EQ(first_row("bound"), std::pair(std::string("a"), std::optional<std::string>("bound")));
    // With nothing bound this time, ?1 reads as NULL, so the value bound by the previous call was
    // cleared.
    EXPECT_EQ(first_row(std::nullopt), std::pair(std::string("a"), std::optional<std::string>()));
    must(*database, "INSERT INTO t(v) VALUES ('0')");
    // The new row '0' sorts first, so the statement started its query again rather than going on
    // from 'b'.
    EXPECT_EQ(first_row(std::nullopt).first, "0");
}

TEST_F(DatabaseTest, CachedStatementInUseLeavesASecondUseItsOwn)
{
    must(*database, "INSERT INTO t(v) VALUES (1), (2)");
    std::string const sql = "SELECT v FROM t ORDER BY v";
    // The outer use stays in the middle of its rows while the inner fetch of the same SQL happens.
    auto outer = database->prepare_cached(sql);
    ASSERT_FALSE(outer.is_error());
    ASSERT_EQ(outer.value()->step().value(), StepResult::Row);
    {
        auto inner = database->prepare_cached(sql);
        ASSERT_FALSE(inner.is_error());
        // The inner use starts at 1, not 2, so it did not share the outer statement's cursor.
        ASSERT_EQ(inner.value()->step().value(), StepResult::Row);
        EXPECT_EQ(inner.value()->i64(0).value(), 1);
    }
    // The inner use went back first; the outer one goes on where it was.
    ASSERT_EQ(outer.value()->step().value(), StepResult::Row);
    EXPECT_EQ(outer.value()->i64(0).value(), 2);
    // A prepare that fails through the cache returns the database's message, as a plain prepare
    // does.
    EXPECT_EQ(database->prepare_cached("SELEC 1").error().text, "near \"SELEC\": syntax error");
}

// A kept statement left after its first row must not keep its read open: the connection would
// go on seeing the file as it was, blind to what another connection wrote since.
TEST(CachedStatement, EndsItsReadSoLaterReadsSeeOtherWriters)
{
    testing::TempDir temp;
    auto const path = temp / "shared.db";
    auto reader = Database::open_file(path);
    auto writer = Database::open_file(path);
    ASSERT_FALSE(reader.is_error() || writer.is_error());
    // WAL mode is used here because an open read would keep the reader on its old snapshot of the
    // file.
    must(writer.value(), "PRAGMA journal_mode=WAL; CREATE TABLE t (v); INSERT INTO t VALUES (1), (2)");
    {
        // The statement goes back to the cache after one of its two rows.
        auto statement = reader.value().prepare_cached("SELECT v FROM t");
        ASSERT_FALSE(statement.is_error());
        ASSERT_EQ(statement.value()->step().value(), StepResult::Row);
    }
    must(writer.value(), "INSERT INTO t VALUES (3)");
    // CAST is needed because column_texts reads text, and reading an integer as text is an error.
    EXPECT_EQ(column_texts(reader.value(), "SELECT CAST(v AS TEXT) FROM t ORDER BY v"),
        (std::vector<std::string> { "1", "2", "3" }));
}

TEST(DataStateLock, ExceptionInsideWithLeavesTheDatabaseUsable)
{
    auto data = testing::make_test_data_state("/nonexistent", testing::DataFile::InMemory);

    // with passes the exception on to its caller.
    EXPECT_THROW(data->db.with([](Database&) { throw std::runtime_error("first holder failed"); }), std::runtime_error);
    // A failure in the middle of a transaction, too.
    EXPECT_THROW((void)data->db.with([](Database& db) {
        return db.transaction([&]() -> Result<void> {
            TRY(db.exec("INSERT INTO settings VALUES ('half', 'done')"));
            throw std::runtime_error("failed inside the transaction");
        });
    }),
        std::runtime_error);

    // data_file.id is left out of the query; an empty list means the 'half' row was rolled back.
    auto const settings
        = data->db.with([](Database& db) { return column_texts(db, "SELECT key FROM settings WHERE key <> 'data_file.id'"); });
    EXPECT_EQ(settings, std::vector<std::string> {});
    // The explicit BEGIN succeeds, so the exception left no transaction open.
    auto const written = data->db.with([](Database& db) { return db.exec("BEGIN; INSERT INTO settings VALUES ('k', 'v'); COMMIT;"); });
    EXPECT_FALSE(written.is_error()) << written.error().text;
}

TEST(DataStateLock, ReplacingTheConnectionClosesTheOldFile)
{
    testing::TempDir temp;
    auto const path = temp / "welkinor.db";
    auto file = open_database(path);
    ASSERT_FALSE(file.is_error()) << file.error().text;
    auto data = new_data_state(temp.path(), std::make_shared<MemorySecretStore>(), file.release_value(),
        std::string("start-up failed"));
    // The start-up error passed in can be read back; keychain_status starts empty.
    EXPECT_EQ(data->startup_error.get(), std::optional<std::string>("start-up failed"));
    EXPECT_EQ(data->keychain_status.get(), std::nullopt);

    data->db.with([&](Database& db) {
        must(db, "INSERT INTO settings VALUES ('old', '1')");
        // A statement kept prepared must not keep the old file open either.
        EXPECT_EQ(get_setting(db, "old").value(), std::optional<std::string>("1"));
        auto memory = open_memory_database();
        ASSERT_FALSE(memory.is_error());
        // Assigning through the reference replaces the connection the lock guards, closing the
        // file's connection while inside with.
        db = memory.release_value();
        // The file's connection is gone: its WAL was checkpointed and removed on close.
        EXPECT_FALSE(std::filesystem::exists(temp / "welkinor.db-wal"));
        // A memory connection has no path.
        EXPECT_FALSE(db.path());
    });
    // The 'old' row written through the file's connection is not in the connection that replaced
    // it.
    auto const keys = data->db.with([](Database& db) { return column_texts(db, "SELECT key FROM settings WHERE key <> 'data_file.id'"); });
    EXPECT_EQ(keys, std::vector<std::string> {});

    // The start-up error can be cleared once it has been shown.
    data->startup_error.set(std::nullopt);
    EXPECT_EQ(data->startup_error.get(), std::nullopt);
}

}
}
