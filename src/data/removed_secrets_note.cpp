/*
 * Keeps the note as one settings row holding a JSON array: each change reads the whole array,
 * edits it in memory and writes it back. Noting starts afresh from a note it cannot read, while
 * reading and forgetting pass the error on. Removing an entry goes to the credential store first,
 * and edits the note under the database lock only after the store succeeded.
 */
#include "data/removed_secrets_note.h"

#include <algorithm>

#include <fmt/format.h>

#include "core/json.h"
#include "data/log.h"
#include "data/settings.h"

namespace welkinor {

namespace {

Result<std::vector<std::string>> parse_note(std::string_view text)
{
    // A value that is not a record whose elements are all strings fails at one of these TRYs, so a
    // partly readable note gives an error, never some of its names.
    auto const document = TRY(json::parse_record(text));
    std::vector<std::string> entries;
    for (auto const& element : TRY(document.record().elements()))
        entries.push_back(TRY(element.as<std::string>()));
    return entries;
}

Result<void> write_note(Database& database, std::vector<std::string> const& entries)
{
    // Deleting the row rather than storing an empty array keeps the rule that the row is gone
    // while nothing is noted.
    if (entries.empty())
        return delete_setting(database, removed_secrets_note_key);
    return set_setting(database, removed_secrets_note_key, json::dump(json::Json(entries)));
}

}

Result<std::vector<std::string>> read_removed_secrets(Database& database)
{
    auto const stored = TRY(get_setting(database, removed_secrets_note_key));
    if (!stored)
        return std::vector<std::string>();
    return parse_note(*stored);
}

Result<void> note_removed_secret(Database& database, std::string_view entry)
{
    auto noted = read_removed_secrets(database);
    if (noted.is_error()) {
        TRY(write_log(database, LogLevel::Warn, keyring_log_source,
            fmt::format("The list of keyring entries that removed connections left could not be read, so it starts "
                        "again; entries it named stay in the keyring: {}",
                noted.error().text)));
        noted = std::vector<std::string>();
    }
    auto entries = noted.release_value();
    // Noting an entry twice leaves it once, in the place where it was first noted.
    if (std::ranges::find(entries, entry) == entries.end())
        entries.emplace_back(entry);
    return write_note(database, entries);
}

Result<void> forget_removed_secrets(Database& database, std::span<std::string const> entries)
{
    auto noted = TRY(read_removed_secrets(database));
    auto const is_forgotten
        = [&](std::string const& entry) { return std::ranges::find(entries, entry) != entries.end(); };
    // erase_if answers how many it removed; zero means the note already lacked them all, and the
    // row is not rewritten.
    if (std::erase_if(noted, is_forgotten) == 0)
        return ok();
    return write_note(database, noted);
}

Result<void> remove_noted_entry(DataState& data, std::string const& entry)
{
    TRY(data.secrets->remove(entry));
    // The result of forgetting is discarded, so once the store has removed the entry this returns
    // ok even if the note kept its name.
    data.db.with([&](Database& database) { (void)forget_removed_secrets(database, std::span(&entry, 1)); });
    return ok();
}

}
