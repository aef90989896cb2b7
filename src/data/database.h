#pragma once

// Our own thin wrapper over SQLite: the one open database, prepared statements with positional
// parameters, typed column reads and transactions. Values always travel as bound parameters,
// never inside the SQL text. Every failure is the database's own description of it.

#include <concepts>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/result.h"

struct sqlite3;
struct sqlite3_stmt;

namespace welkinor {

class Database;
class CachedStatement;

// When a committed transaction of the data file is on the disk. Both kinds are whole or absent
// after any crash; they differ only after a power cut or a crash of the system itself.
enum class Durability : unsigned char {
    // When COMMIT returns (the log is flushed to the disk): for what anyone is told about or
    // decides on, a send, a decision, a proposal that is announced next.
    AtCommit,
    // With the next `AtCommit` transaction, which flushes the log with everything before it: a
    // program killed at any moment still finds it in the file, a power cut may take it back. For
    // bookkeeping that nobody is answered about (what a model call cost), which saves one
    // flush of the disk per transaction.
    WithNextFlush,
};

// Which state of the data a read saw. This connection is the data file's one writer (one program
// runs on a data folder, and it keeps one connection), so two reads under the same version find
// the same rows: what is kept from a read stays right until the version moves. A replaced
// connection is another version.
struct DataVersion {
    std::uint64_t connection { 0 };
    // Rows this connection has inserted, changed or deleted since it opened, rolled back or not:
    // a rollback moves the version for nothing, which costs one read and is never wrong.
    std::int64_t changes { 0 };
    bool operator==(DataVersion const&) const = default;
};

enum class StepResult {
    Row,
    Done,
};

class Statement {
public:
    Statement(Statement&&) noexcept = default;
    Statement& operator=(Statement&&) noexcept = default;

    // Binds one parameter (?1 is index 1): text, a 64-bit integer, a real number, NULL, or an
    // optional of those (none binds NULL).
    template<typename Value>
    Result<void> bind(int index, Value const& value);

    // Binds the values to ?1, ?2, ... in order.
    template<typename... Values>
    Result<void> bind_all(Values const&... values)
    {
        int index = 0;
        Result<void> result;
        ((result.is_error() ? void() : void(result = bind(++index, values))), ...);
        return result;
    }

    Result<StepResult> step();
    // Steps until the statement is done, ignoring any rows it returns.
    Result<void> run();

    // Typed reads of the current row's columns (0-based). A NULL or a value of another type is an
    // error, except that `real` also takes an integer (SQL sums of nothing are the integer 0).
    Result<std::string> text(int column) const;
    Result<std::optional<std::string>> nullable_text(int column) const;
    Result<std::int64_t> i64(int column) const;
    Result<std::optional<std::int64_t>> nullable_i64(int column) const;
    Result<double> real(int column) const;

private:
    friend class Database;
    friend class CachedStatement;
    struct Finalizer {
        void operator()(sqlite3_stmt* statement) const;
    };
    Statement(sqlite3* connection, sqlite3_stmt* statement);

    Result<void> bind_text(int index, std::string_view value);
    Result<void> bind_i64(int index, std::int64_t value);
    Result<void> bind_real(int index, double value);
    Result<void> bind_null(int index);
    Error column_type_error(int column) const;
    bool is_null(int column) const;
    Error last_error() const;
    // Back to before its first step, with every parameter NULL again, ready for its next use.
    void reset();

    sqlite3* m_connection;
    std::unique_ptr<sqlite3_stmt, Finalizer> m_statement;
};

template<typename Value>
Result<void> Statement::bind(int index, Value const& value)
{
    if constexpr (std::is_same_v<Value, std::nullptr_t> || std::is_same_v<Value, std::nullopt_t>) {
        return bind_null(index);
    } else if constexpr (requires { value.has_value(); *value; }) {
        if (!value.has_value())
            return bind_null(index);
        return bind(index, *value);
    } else if constexpr (std::is_integral_v<Value>) {
        return bind_i64(index, static_cast<std::int64_t>(value));
    } else if constexpr (std::is_floating_point_v<Value>) {
        return bind_real(index, static_cast<double>(value));
    } else {
        static_assert(std::is_convertible_v<Value const&, std::string_view>, "bind text, integers, reals or NULL");
        return bind_text(index, std::string_view(value));
    }
}

// The statements a connection keeps prepared, by SQL text. Shared with the handles out of it, so
// a handle still open when the connection is replaced returns its statement to the old cache,
// which finalizes it with the rest.
struct StatementCache {
    // Fixed SQL texts only: the cache stops growing here rather than holding every text ever run.
    static constexpr std::size_t capacity = 64;
    std::vector<std::pair<std::string, Statement>> idle;
};

// A statement from `Database::prepare_cached`, used like a `Statement` through `*` and `->`. When
// the handle ends, the statement is reset (which also ends the read it may hold open) and goes
// back to the cache. Keep it within the lock it was taken under, as the database itself.
class CachedStatement {
public:
    CachedStatement(CachedStatement&&) noexcept = default;
    CachedStatement& operator=(CachedStatement&&) = delete;
    ~CachedStatement();

    Statement& operator*() { return m_statement; }
    Statement* operator->() { return &m_statement; }

private:
    friend class Database;
    CachedStatement(std::shared_ptr<StatementCache> cache, std::string sql, Statement statement)
        : m_cache(std::move(cache))
        , m_sql(std::move(sql))
        , m_statement(std::move(statement))
    {
    }

    std::shared_ptr<StatementCache> m_cache;
    std::string m_sql;
    Statement m_statement;
};

// The open database: the file path (none for the in-memory database) and its connection.
// Assigning another Database closes this connection at once, which is how the live connection
// is replaced (delete-everything needs the old file closed before it removes it).
class Database {
public:
    // Opens the file for reading and writing, creating it when missing. The connection has no
    // mutex of its own: the data state's lock serialises every use.
    static Result<Database> open_file(std::filesystem::path const& path);
    // Opens an existing file for reading alone: the file is neither created nor changed (one of a
    // newer program stays exactly as it was). A file that is no database opens, and its first
    // statement fails with the database's text.
    static Result<Database> open_file_to_read(std::filesystem::path const& path);
    // A new private in-memory database.
    static Result<Database> open_memory();

    Database(Database&&) noexcept = default;
    Database& operator=(Database&&) noexcept = default;

    std::optional<std::filesystem::path> const& path() const { return m_path; }

    Result<Statement> prepare(std::string_view sql);
    // Like `prepare`, for a fixed SQL text run again and again (a read on every request): the
    // statement is prepared once per connection and reused. While one is in use, a second use of
    // the same text gets a statement of its own.
    Result<CachedStatement> prepare_cached(std::string_view sql);
    // Prepares, binds the values to ?1, ?2, ... and runs the statement to its end.
    template<typename... Values>
    Result<void> execute(std::string_view sql, Values const&... values)
    {
        auto statement = TRY(prepare(sql));
        TRY(statement.bind_all(values...));
        return statement.run();
    }
    // Runs a script of statements without parameters.
    Result<void> exec(std::string_view script);

    std::int64_t last_insert_rowid() const;
    // Rows inserted, changed or deleted by the last finished statement: how a guarded update
    // tells whether its guard let it through.
    std::int64_t changes() const;
    Error last_error() const;
    // The version of the data as it stands, none inside an open transaction (what it wrote may
    // still be rolled back, and nobody else may see it yet).
    std::optional<DataVersion> version() const;
    // Whether the last failure was another connection holding the file's write lock: the file
    // itself may be fine.
    bool last_failure_was_busy() const;

    // At the end of the process: moves every change the WAL holds into the data file and closes
    // it, so that the file alone holds all the data (a copy of it is whole). What is left is an
    // empty in-memory connection on which every statement fails for want of tables, so work that
    // comes too late changes nothing anywhere. Fails, still closing, when another program's read
    // kept part of the WAL out of the file. Nothing to do for the in-memory database.
    Result<void> close_file();

    // Runs `body` (returning a Result) inside "BEGIN DEFERRED" ... "COMMIT". An error from the
    // body or from COMMIT, and an exception thrown by the body, roll the transaction back.
    template<typename Body>
    std::invoke_result_t<Body&> transaction(Body&& body, Durability durability = Durability::AtCommit);

private:
    struct Closer {
        void operator()(sqlite3* connection) const;
    };
    // Rolls back an open transaction unless dismissed.
    class RollbackGuard {
    public:
        explicit RollbackGuard(Database& database)
            : m_database(&database)
        {
        }
        ~RollbackGuard();
        RollbackGuard(RollbackGuard const&) = delete;
        RollbackGuard& operator=(RollbackGuard const&) = delete;
        void dismiss() { m_database = nullptr; }

    private:
        Database* m_database;
    };

    // A `WithNextFlush` transaction of a file lowers the connection's "synchronous" level from
    // FULL (the default) to NORMAL for its own commit and puts it back when it ends, however it
    // ends. In WAL mode NORMAL writes the commit to the log without flushing it; the next FULL
    // commit flushes the whole log.
    class FlushLevel {
    public:
        FlushLevel(Database& database, Durability durability);
        ~FlushLevel();
        FlushLevel(FlushLevel const&) = delete;
        FlushLevel& operator=(FlushLevel const&) = delete;
        Result<void> set() const;

    private:
        Database* m_database;
    };

    enum class Access {
        ReadWrite,
        ReadOnly,
    };
    static Result<Database> open(char const* filename, std::optional<std::filesystem::path> path, Access access);
    // BEGIN and COMMIT of every transaction, without parsing their text each time.
    Result<void> run_cached(std::string_view sql);
    Database(std::optional<std::filesystem::path> path, sqlite3* connection);

    std::optional<std::filesystem::path> m_path;
    // Unique among the connections this program opened, for `version`.
    std::uint64_t m_serial;
    std::unique_ptr<sqlite3, Closer> m_connection;
    // Declared after the connection, so it is finalized first. A replaced connection closes for
    // good once its cached statements are finalized, right after (the close is a deferred one).
    std::shared_ptr<StatementCache> m_cache;
};

template<typename Body>
std::invoke_result_t<Body&> Database::transaction(Body&& body, Durability durability)
{
    // Declared before the rollback guard so that it ends after it: SQLite changes the level only
    // outside a transaction.
    FlushLevel const level(*this, durability);
    TRY(level.set());
    TRY(run_cached("BEGIN DEFERRED"));
    RollbackGuard guard(*this);
    auto result = body();
    if (result.is_error())
        return result;
    TRY(run_cached("COMMIT"));
    guard.dismiss();
    return result;
}

}
