/*
 * Wraps SQLite: Database opens connections, prepares plain or cached statements, runs scripts,
 * reports data versions and closes the data file, while Statement binds parameters, steps and
 * reads typed columns. Each Statement keeps the raw connection pointer only to fetch error
 * messages. Cached statements share a StatementCache with their Database, so a handle finished
 * after its connection was replaced returns to the old cache. Transactions use run_cached for
 * BEGIN and COMMIT, with RollbackGuard and FlushLevel undoing what an unfinished transaction left
 * behind.
 */
#include "data/database.h"

#include <algorithm>
#include <atomic>
#include <climits>

#include <sqlite3.h>

namespace welkinor {

namespace {

// Storage-class name for column_type_error; any code besides the four listed reads as "Blob".
std::string_view type_name(int type)
{
    switch (type) {
    case SQLITE_NULL:
        return "Null";
    case SQLITE_INTEGER:
        return "Integer";
    case SQLITE_FLOAT:
        return "Real";
    case SQLITE_TEXT:
        return "Text";
    default:
        return "Blob";
    }
}

}

void Statement::Finalizer::operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }

Statement::Statement(sqlite3* connection, sqlite3_stmt* statement)
    : m_connection(connection)
    , m_statement(statement)
{
}

Error Statement::last_error() const { return Error { sqlite3_errmsg(m_connection) }; }

void Statement::reset()
{
    // The result code only repeats the last step's failure, which that step already reported.
    (void)sqlite3_reset(m_statement.get());
    (void)sqlite3_clear_bindings(m_statement.get());
}

// The cache pointer is empty only in a moved-from handle, which has nothing to return. The reset
// clears the bindings too, so the next user starts from NULL parameters.
CachedStatement::~CachedStatement()
{
    if (!m_cache)
        return;
    m_statement.reset();
    auto& idle = m_cache->idle;
    // A second statement of the same text (taken while this one was out) is simply finalized.
    bool const held = std::any_of(idle.begin(), idle.end(), [&](auto const& entry) { return entry.first == m_sql; });
    // When the text is already idle or 64 entries are idle, the statement is not stored and is
    // finalized as this handle's members are destroyed.
    if (!held && idle.size() < StatementCache::capacity)
        idle.emplace_back(std::move(m_sql), std::move(m_statement));
}

Result<void> Statement::bind_text(int index, std::string_view value)
{
    // SQLITE_TRANSIENT: SQLite keeps its own copy, so the caller's text may go away before the step.
    if (sqlite3_bind_text64(m_statement.get(), index, value.data(), value.size(), SQLITE_TRANSIENT, SQLITE_UTF8)
        != SQLITE_OK)
        return last_error();
    return ok();
}

Result<void> Statement::bind_i64(int index, std::int64_t value)
{
    if (sqlite3_bind_int64(m_statement.get(), index, value) != SQLITE_OK)
        return last_error();
    return ok();
}

Result<void> Statement::bind_real(int index, double value)
{
    if (sqlite3_bind_double(m_statement.get(), index, value) != SQLITE_OK)
        return last_error();
    return ok();
}

Result<void> Statement::bind_null(int index)
{
    if (sqlite3_bind_null(m_statement.get(), index) != SQLITE_OK)
        return last_error();
    return ok();
}

Result<StepResult> Statement::step()
{
    // Any other code, such as BUSY or a constraint failure, becomes the connection's current error
    // message.
    switch (sqlite3_step(m_statement.get())) {
    case SQLITE_ROW:
        return StepResult::Row;
    case SQLITE_DONE:
        return StepResult::Done;
    default:
        return last_error();
    }
}

Result<void> Statement::run()
{
    // A failing step leaves the loop through TRY with its error. Returned rows are dropped.
    while (TRY(step()) == StepResult::Row) { }
    return ok();
}

Error Statement::column_type_error(int column) const
{
    char const* name = sqlite3_column_name(m_statement.get(), column);
    return Error::format("Invalid column type {} at index: {}, name: {}",
        type_name(sqlite3_column_type(m_statement.get(), column)), column, name ? name : "");
}

// The index is checked against the column count before any column call. The type must be exactly
// TEXT, so a NULL or a number is refused rather than converted.
Result<std::string> Statement::text(int column) const
{
    if (column < 0 || column >= sqlite3_column_count(m_statement.get()))
        return Error::format("Invalid column index: {}", column);
    if (sqlite3_column_type(m_statement.get(), column) != SQLITE_TEXT)
        return column_type_error(column);
    auto const* bytes = reinterpret_cast<char const*>(sqlite3_column_text(m_statement.get(), column));
    // With the type already TEXT, a null pointer comes only from a failed allocation inside
    // SQLite.
    if (!bytes)
        return last_error();
    // The length is taken after column_text, and from column_bytes rather than a terminator, so
    // text with embedded zero bytes stays whole.
    return std::string(bytes, static_cast<std::size_t>(sqlite3_column_bytes(m_statement.get(), column)));
}

bool Statement::is_null(int column) const
{
    // An out-of-range index is not NULL, so the nullable readers pass it on to text or i64, which
    // report it.
    return column >= 0 && column < sqlite3_column_count(m_statement.get())
        && sqlite3_column_type(m_statement.get(), column) == SQLITE_NULL;
}

Result<std::optional<std::string>> Statement::nullable_text(int column) const
{
    if (is_null(column))
        return std::optional<std::string>();
    return std::optional<std::string>(TRY(text(column)));
}

Result<std::int64_t> Statement::i64(int column) const
{
    if (column < 0 || column >= sqlite3_column_count(m_statement.get()))
        return Error::format("Invalid column index: {}", column);
    if (sqlite3_column_type(m_statement.get(), column) != SQLITE_INTEGER)
        return column_type_error(column);
    return static_cast<std::int64_t>(sqlite3_column_int64(m_statement.get(), column));
}

Result<std::optional<std::int64_t>> Statement::nullable_i64(int column) const
{
    if (is_null(column))
        return std::optional<std::int64_t>();
    return std::optional<std::int64_t>(TRY(i64(column)));
}

Result<double> Statement::real(int column) const
{
    if (column < 0 || column >= sqlite3_column_count(m_statement.get()))
        return Error::format("Invalid column index: {}", column);
    int const type = sqlite3_column_type(m_statement.get(), column);
    if (type != SQLITE_FLOAT && type != SQLITE_INTEGER)
        return column_type_error(column);
    // An INTEGER value is converted here, e.g. a stored 3 reads as 3.0.
    return sqlite3_column_double(m_statement.get(), column);
}

void Database::Closer::operator()(sqlite3* connection) const { sqlite3_close_v2(connection); }

namespace {
// Shared by every Database in the process, so each serial is distinct and the first is 1. Relaxed
// order suffices because only the distinct value matters.
std::atomic<std::uint64_t> opened_connections { 0 };
}

Database::Database(std::optional<std::filesystem::path> path, sqlite3* connection)
    : m_path(std::move(path))
    , m_serial(opened_connections.fetch_add(1, std::memory_order_relaxed) + 1)
    , m_connection(connection)
    , m_cache(std::make_shared<StatementCache>())
{
}

Result<Database> Database::open(char const* filename, std::optional<std::filesystem::path> path, Access access)
{
    sqlite3* connection = nullptr;
    int const access_flags
        = access == Access::ReadOnly ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
    // NOMUTEX drops SQLite's own per-connection locking, so every use must be serialised by the
    // caller.
    int const flags = access_flags | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
    int const code = sqlite3_open_v2(filename, &connection, flags, nullptr);
    // SQLite hands out a connection even for a failed open (to carry the message); it must be closed.
    Database database(std::move(path), connection);
    if (code != SQLITE_OK) {
        // A null handle means SQLite could not allocate one, so only the code's generic text
        // exists.
        if (!connection)
            return Error { sqlite3_errstr(code) };
        return database.last_error();
    }
    return database;
}

Result<Database> Database::open_file(std::filesystem::path const& path)
{
    return open(path.c_str(), path, Access::ReadWrite);
}

Result<Database> Database::open_file_to_read(std::filesystem::path const& path)
{
    return open(path.c_str(), path, Access::ReadOnly);
}

Result<Database> Database::open_memory() { return open(":memory:", std::nullopt, Access::ReadWrite); }

Result<Statement> Database::prepare(std::string_view sql)
{
    // prepare_v2 takes the length as an int, so a longer text could not be passed through the cast
    // below.
    if (sql.size() > static_cast<std::size_t>(INT_MAX))
        return Error { "statement too long" };
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(m_connection.get(), sql.data(), static_cast<int>(sql.size()), &statement, nullptr)
        != SQLITE_OK) {
        // Finalizing a null pointer does nothing, so this holds whether or not a statement was
        // produced.
        sqlite3_finalize(statement);
        return last_error();
    }
    return Statement(m_connection.get(), statement);
}

Result<CachedStatement> Database::prepare_cached(std::string_view sql)
{
    // A moved-from Database has no cache, so a new one is made for the handle to return to.
    if (!m_cache)
        m_cache = std::make_shared<StatementCache>();
    auto& idle = m_cache->idle;
    auto const found = std::find_if(idle.begin(), idle.end(), [&](auto const& entry) { return entry.first == sql; });
    if (found != idle.end()) {
        // The entry leaves the idle list while it is taken, so a concurrent use of the same text
        // prepares its own statement instead of sharing this one.
        CachedStatement taken(m_cache, std::move(found->first), std::move(found->second));
        idle.erase(found);
        return taken;
    }
    auto statement = TRY(prepare(sql));
    return CachedStatement(m_cache, std::string(sql), std::move(statement));
}

Result<void> Database::run_cached(std::string_view sql)
{
    auto statement = TRY(prepare_cached(sql));
    // The handle returns its statement to the cache when it goes out of scope, after run has
    // finished.
    return statement->run();
}

Result<void> Database::exec(std::string_view script)
{
    // sqlite3_exec needs a zero-terminated string, which a string_view does not promise.
    std::string const terminated(script);
    char* message = nullptr;
    if (sqlite3_exec(m_connection.get(), terminated.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
        // SQLite allocates the message, so it is copied into the Error before sqlite3_free
        // releases it.
        Error error { message ? message : sqlite3_errmsg(m_connection.get()) };
        sqlite3_free(message);
        return error;
    }
    return ok();
}

Result<void> Database::close_file()
{
    // The in-memory database has no file or WAL, and its connection is left as it is.
    if (!m_path)
        return ok();
    // The checkpoint statement lives in its own block so it is finalized before the connection is
    // replaced below.
    std::optional<Error> failure;
    {
        // TRUNCATE: the WAL is emptied too, so nothing remains that the file lacks.
        auto checkpoint = prepare("PRAGMA wal_checkpoint(TRUNCATE)");
        if (checkpoint.is_error()) {
            failure = checkpoint.release_error();
        } else if (auto stepped = checkpoint->step(); stepped.is_error()) {
            failure = stepped.release_error();
        } else if (auto busy = checkpoint->i64(0); busy.is_error() || busy.value() != 0) {
            failure = Error { "another program was reading the data file" };
        }
    }
    // The last connection to close removes the WAL and its index once they are in the file.
    auto memory = open_memory();
    if (memory.is_error())
        return memory.release_error();
    *this = memory.release_value();
    if (failure)
        return *failure;
    return ok();
}

std::int64_t Database::last_insert_rowid() const { return sqlite3_last_insert_rowid(m_connection.get()); }

std::int64_t Database::changes() const { return sqlite3_changes64(m_connection.get()); }

Error Database::last_error() const { return Error { sqlite3_errmsg(m_connection.get()) }; }

std::optional<DataVersion> Database::version() const
{
    // Inside a transaction autocommit is off, so no version is given. Otherwise the pair is the
    // serial and the running change count, e.g. {2, 17} after 17 row changes on the second
    // connection opened.
    if (!sqlite3_get_autocommit(m_connection.get()))
        return std::nullopt;
    return DataVersion { m_serial, sqlite3_total_changes64(m_connection.get()) };
}

// The primary code sits in the low byte of an extended code, so extended forms of SQLITE_BUSY
// count as busy too.
bool Database::last_failure_was_busy() const { return (sqlite3_errcode(m_connection.get()) & 0xff) == SQLITE_BUSY; }

Database::FlushLevel::FlushLevel(Database& database, Durability durability)
    : m_database(durability == Durability::WithNextFlush && database.m_path ? &database : nullptr)
{
}

Result<void> Database::FlushLevel::set() const
{
    if (m_database == nullptr)
        return ok();
    return m_database->run_cached("PRAGMA synchronous = NORMAL");
}

Database::FlushLevel::~FlushLevel()
{
    if (m_database != nullptr)
        (void)m_database->run_cached("PRAGMA synchronous = FULL");
}

Database::RollbackGuard::~RollbackGuard()
{
    // A failed COMMIT can leave the transaction open (SQLITE_BUSY); a failed statement inside it
    // may already have ended it. Roll back only what is still open.
    if (m_database && !sqlite3_get_autocommit(m_database->m_connection.get()))
        (void)m_database->exec("ROLLBACK");
}

}
