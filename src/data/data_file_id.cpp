/*
 * Reads or makes the data file's identity kept in settings. Reads accept only 32 lower-case
 * hexadecimal digits, and a missing or malformed value is replaced by a fresh random one, written
 * in the caller's write.
 */
#include "data/data_file_id.h"

#include <algorithm>

#include "data/settings.h"

namespace welkinor {

namespace {

constexpr std::size_t data_file_id_digits = 32;

}

bool is_data_file_id(std::string_view text)
{
    // Upper-case digits fail the check, so an identity edited by hand into capitals reads as none.
    return text.size() == data_file_id_digits
        && std::ranges::all_of(text, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

Result<std::optional<DataFileId>> stored_data_file_id(Database& database)
{
    auto const stored = TRY(get_setting(database, data_file_id_key));
    // A row that fails the check is treated like a missing one, so read_data_file_id writes over
    // it.
    if (!stored || !is_data_file_id(*stored))
        return std::optional<DataFileId>();
    return std::optional<DataFileId>(DataFileId { *stored });
}

Result<DataFileId> read_data_file_id(Database& database)
{
    if (auto kept = TRY(stored_data_file_id(database)))
        return std::move(*kept);
    // The same making as the schema step's.
    auto statement = TRY(database.prepare("INSERT INTO settings(key, value) VALUES (?1, lower(hex(randomblob(16))))\n"
                                          "             ON CONFLICT(key) DO UPDATE SET value = excluded.value\n"
                                          "             RETURNING value"));
    TRY(statement.bind_all(data_file_id_key));
    if (TRY(statement.step()) != StepResult::Row)
        return Error { "Query returned no rows" };
    DataFileId made { TRY(statement.text(0)) };
    TRY(statement.run());
    return made;
}

}
