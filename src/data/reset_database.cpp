#include "data/reset_database.h"

#include <algorithm>
#include <array>
#include <optional>
#include <system_error>

#include <fmt/format.h>

#include "data/connections.h"
#include "data/connection_entry_name.h"
#include "data/data_file_id.h"
#include "data/log.h"
#include "data/migrations.h"
#include "data/removed_secrets_note.h"
#include "data/startup_error.h"
#include "data/unopened_data_file.h"
#include "platform/system.h"

namespace welkinor {

namespace {

constexpr std::string_view database_file_name = "welkinor.db";

Result<void> remove_database_files(std::filesystem::path const& folder)
{
    std::string const name(database_file_name);
    for (auto const& file : std::array { name, name + "-wal", name + "-shm" }) {
        auto const path = folder / file;
        std::error_code error;
        // A missing file is no failure: remove() then answers false without an error.
        std::filesystem::remove(path, error);
        if (error)
            return Error::format("could not delete {}: {}", path.string(), error.message());
    }
    return ok();
}

// From the moment the file database was closed: the in-memory one stays in use on failure.
Result<void> replace_with_fresh_file(Database& live, std::filesystem::path const& folder,
    DatabaseFileOpener const& open_file)
{
    TRY(remove_database_files(folder));
    live = TRY(open_file(folder / database_file_name));
    return ok();
}

struct EntriesToRemove {
    std::vector<std::string> names;
    // Why the store could not name its entries; none when it did.
    std::optional<Error> listing_failure;
};

// What this data file keeps in the store, and nothing of another data file's or program's: the
// rows' own entries first, in row order, then the entries its changes noted, then those the store
// lists that carry the file's identity (a removal or a move cut off before a row or the note named
// them, or a copy's of the file). With the data file unopened, the program runs on an in-memory
// database: the entries of the file that did not open, read from it, go with it. When the store
// cannot list its entries the named and the noted entries are still tried.
Result<EntriesToRemove> entries_to_remove(Database& database, SecretStore& secrets,
    std::vector<ConnectionRow> const& connections, UnopenedFileEntries const& unopened)
{
    auto const file = TRY(read_data_file_id(database));
    // A note that cannot be read names nothing that can be told; the entries under this file's
    // identity are still found in the listing.
    auto const noted = read_removed_secrets(database);

    EntriesToRemove entries;
    auto const add = [&](std::string const& entry) {
        if (std::ranges::find(entries.names, entry) == entries.names.end())
            entries.names.push_back(entry);
    };
    for (auto const& connection : connections)
        if (connection.secret_ref)
            add(*connection.secret_ref);
    if (!noted.is_error())
        std::ranges::for_each(noted.value(), add);
    std::ranges::for_each(unopened.named, add);
    auto listed = secrets.entry_names();
    if (listed.is_error()) {
        entries.listing_failure = listed.release_error();
        return entries;
    }
    auto const carries_identity = [&](std::string const& entry) {
        return is_entry_of_data_file(entry, file) || (unopened.file && is_entry_of_data_file(entry, *unopened.file));
    };
    for (auto const& entry : listed.value())
        if (carries_identity(entry))
            add(entry);
    return entries;
}

std::string entry_left(std::string_view entry) { return fmt::format("{} / {}", application_id(), entry); }

Result<std::vector<std::string>> reset_while_locked(
    DataState& data, ConnectionChanges& changes, DatabaseFileOpener const& open_file)
{
    return data.db.with([&](Database& live) -> Result<std::vector<std::string>> {
        auto const connections = TRY(query_connections(live));
        for (auto const& connection : connections)
            changes.note_removed(connection.created_at);

        // Read before its files go. With no start-up error the live database is the file itself.
        auto const unopened = data.startup_error.get() ? read_unopened_file_entries(data.data_dir / database_file_name)
                                                       : UnopenedFileEntries {};
        auto const entries = TRY(entries_to_remove(live, *data.secrets, connections, unopened));
        std::vector<std::string> entries_left;
        for (auto const& entry : entries.names) {
            // The store's reason is not kept: the person is shown which entries to remove by hand.
            if (data.secrets->remove(entry).is_error())
                entries_left.push_back(entry_left(entry));
        }
        if (unopened.unread)
            entries_left.push_back(entry_left(unopened_file_entries_left));
        if (entries.listing_failure)
            entries_left.push_back(entry_left(unlisted_entries_left));

        // Closing the file is what allows removing it; the empty in-memory database keeps every
        // other part working meanwhile.
        live = TRY(open_memory_database());

        if (auto replaced = replace_with_fresh_file(live, data.data_dir, open_file); replaced.is_error()) {
            data.startup_error.set(startup_error_text(replaced.error().text));
            return replaced.release_error();
        }
        data.startup_error.set(std::nullopt);
        // The answer names each doubt whether or not these rows could be written.
        if (unopened.unread) {
            (void)write_log(live, LogLevel::Warn, keyring_log_source,
                fmt::format("Delete everything could not read the data file that did not open, so passwords and "
                            "keys it named may be left in the keyring: {}",
                    unopened.unread->text));
        }
        if (entries.listing_failure) {
            (void)write_log(live, LogLevel::Warn, keyring_log_source,
                fmt::format("Delete everything could not list the keyring's entries, so entries that no "
                            "connection named may be left in it: {}",
                    entries.listing_failure->text));
        }
        return entries_left;
    });
}

}

Result<std::vector<std::string>> reset_database(DataState& data, DatabaseFileOpener const& open_file)
{
    // Every connection goes: no write-back may land between the secrets' removal and the new file.
    return data.connection_changes.with(
        [&](ConnectionChanges& changes) { return reset_while_locked(data, changes, open_file); });
}

Result<std::vector<std::string>> reset_database(DataState& data) { return reset_database(data, open_database); }

}
