/*
 * Reads what a data file that failed to open names: its identity, the entries its connection rows
 * name, then those its removal note lists. The three reads are tried one after another on the same
 * read-only handle, each whatever the others gave, and only the first failure is kept in `unread`.
 */
#include "data/unopened_data_file.h"

#include <system_error>

#include "data/database.h"
#include "data/removed_secrets_note.h"

namespace welkinor {

namespace {

Result<std::vector<std::string>> rows_entries(Database& database)
{
    // Ordered by id so the entries come in row order; rows that name no entry are left out.
    auto statement
        = TRY(database.prepare("SELECT secret_ref FROM connections WHERE secret_ref IS NOT NULL ORDER BY id"));
    std::vector<std::string> entries;
    while (TRY(statement.step()) == StepResult::Row)
        entries.push_back(TRY(statement.text(0)));
    return entries;
}

}

UnopenedFileEntries read_unopened_file_entries(std::filesystem::path const& path)
{
    UnopenedFileEntries entries;
    std::error_code error;
    // Only a file known to be absent returns empty: when exists() itself fails, the open is still
    // tried, and its failure lands in `unread`.
    if (!std::filesystem::exists(path, error) && !error)
        return entries;

    auto opened = Database::open_file_to_read(path);
    if (opened.is_error()) {
        entries.unread = opened.release_error();
        return entries;
    }
    auto& database = opened.value();
    // Each read on its own: what one cannot read does not keep the others from being read.
    auto const note_failure = [&](Error failure) {
        // Later failures are dropped once one is kept.
        if (!entries.unread)
            entries.unread = std::move(failure);
    };
    if (auto identity = stored_data_file_id(database); identity.is_error())
        note_failure(identity.release_error());
    else
        entries.file = identity.release_value();
    if (auto named = rows_entries(database); named.is_error())
        note_failure(named.release_error());
    else
        entries.named = named.release_value();
    if (auto noted = read_removed_secrets(database); noted.is_error())
        note_failure(noted.release_error());
    else
        for (auto& entry : noted.value())
            entries.named.push_back(std::move(entry));
    return entries;
}

}
