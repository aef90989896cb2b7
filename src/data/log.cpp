/*
 * Maps each level to its stored name and appends rows to the log table. The keyring warning takes
 * the database lock itself, so it is called without holding that lock.
 */
#include "data/log.h"

namespace welkinor {

std::string_view log_level_name(LogLevel level)
{
    switch (level) {
    case LogLevel::Info:
        return "info";
    case LogLevel::Warn:
        return "warn";
    case LogLevel::Error:
        return "error";
    }
    // Reached only by a value outside the three enumerators, which is then stored as "error".
    return "error";
}

Result<void> write_log(Database& database, LogLevel level, std::string_view source, std::string_view message)
{
    return database.execute("INSERT INTO log(level, source, message) VALUES (?1, ?2, ?3)", log_level_name(level),
        source, message);
}

void warn_about_keyring(DataState& data, std::string_view message)
{
    data.db.with([&](Database& database) { (void)write_log(database, LogLevel::Warn, keyring_log_source, message); });
}

}
