#pragma once

// Another process holding a database file's write lock: the sqlite3 program inside
// "BEGIN IMMEDIATE", as a second copy of a tool or a person at a terminal can hold it.

#include <chrono>
#include <filesystem>

#include <sys/types.h>

namespace welkinor::testing {

class SqliteWriteLock {
public:
    // Starts sqlite3 on `database` and returns once its transaction holds the write lock.
    // Throws std::runtime_error when that does not happen within `limit`.
    explicit SqliteWriteLock(
        std::filesystem::path const& database, std::chrono::milliseconds limit = std::chrono::seconds(10));
    // Rolls the transaction back (sqlite3 ends at the end of its input) and waits for the process.
    ~SqliteWriteLock();
    SqliteWriteLock(SqliteWriteLock const&) = delete;
    SqliteWriteLock& operator=(SqliteWriteLock const&) = delete;

    // Commits and returns once sqlite3 has let go of the lock. Throws when it does not say so.
    void release();

private:
    void stop();
    // Sends `statements`, then waits for the line `marker` that a SELECT after them prints.
    void run_until(char const* statements, char const* marker);

    pid_t m_pid { -1 };
    int m_input { -1 };
    int m_output { -1 };
    std::chrono::milliseconds m_limit;
};

}
