/*
 * Reads and writes rows of the settings table by key, either on a database the caller already
 * holds locked or, through the DataState forms, taking the lock for one statement.
 */
#include "data/settings.h"

namespace welkinor {

Result<std::optional<std::string>> get_setting(Database& database, std::string_view key)
{
    auto statement = TRY(database.prepare_cached("SELECT value FROM settings WHERE key = ?1"));
    TRY(statement->bind_all(key));
    // No row for the key answers an empty optional, not an error.
    if (TRY(statement->step()) == StepResult::Done)
        return std::optional<std::string>();
    return std::optional<std::string>(TRY(statement->text(0)));
}

Result<void> set_setting(Database& database, std::string_view key, std::string_view value)
{
    // An upsert: a new key is inserted and an existing key has its value replaced, so each key has
    // at most one row.
    return database.execute("INSERT INTO settings(key, value) VALUES (?1, ?2)\n"
                            "             ON CONFLICT(key) DO UPDATE SET value = excluded.value",
        key, value);
}

Result<void> delete_setting(Database& database, std::string_view key)
{
    return database.execute("DELETE FROM settings WHERE key = ?1", key);
}

Result<void> save_setting(DataState& data, std::string_view key, std::string_view value)
{
    return data.db.with([&](Database& database) { return set_setting(database, key, value); });
}

void delete_setting(DataState& data, std::string_view key)
{
    data.db.with([&](Database& database) { (void)delete_setting(database, key); });
}

}
