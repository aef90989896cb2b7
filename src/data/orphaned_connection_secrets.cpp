#include "data/orphaned_connection_secrets.h"

#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "data/connections.h"
#include "data/log.h"
#include "data/removed_secrets_note.h"
#include "platform/secret_store_failure.h"

namespace welkinor {

namespace {

using EntrySet = std::set<std::string, std::less<>>;

// What the rows of this file name and what its changes noted, read in one write.
struct FilesEntries {
    EntrySet named;
    // Noted and named by no row, in the note's order.
    std::vector<std::string> noted;
};

// A noted name that a row names is that row's: an earlier version gave the id of a removed
// connection, with its entry name, to a connection added since. It leaves the note in the same
// write.
Result<FilesEntries> read_files_entries(Database& database)
{
    return database.transaction([&]() -> Result<FilesEntries> {
        FilesEntries entries;
        for (auto const& row : TRY(query_connections(database)))
            if (row.secret_ref)
                entries.named.insert(*row.secret_ref);
        auto noted = TRY(read_removed_secrets(database));
        std::vector<std::string> still_named;
        for (auto& entry : noted)
            (entries.named.contains(entry) ? still_named : entries.noted).push_back(std::move(entry));
        if (!still_named.empty())
            TRY(forget_removed_secrets(database, still_named));
        return entries;
    });
}

enum class Sweep {
    GoesOn,
    // The store cannot be reached: each further call would wait out its own limit, holding the
    // connection changes meanwhile.
    Stops,
};

Sweep remove_entry(DataState& data, std::string const& name)
{
    auto const removed = remove_noted_entry(data, name);
    if (!removed.is_error())
        return Sweep::GoesOn;
    warn_about_keyring(data,
        fmt::format("Could not remove the keyring entry {} of a removed connection: {}", name, removed.error().text));
    if (classify_secret_store_error(removed.error()) == SecretStoreFailureKind::CannotAccess)
        return Sweep::Stops;
    return Sweep::GoesOn;
}

void remove_while_locked(DataState& data)
{
    auto const entries = data.db.with([](Database& database) { return read_files_entries(database); });
    if (entries.is_error()) {
        warn_about_keyring(data,
            fmt::format("Could not read which keyring entries removed connections left: {}", entries.error().text));
        return;
    }
    for (auto const& name : entries->noted)
        if (remove_entry(data, name) == Sweep::Stops)
            return;
}

}

void remove_orphaned_connection_secrets(DataState& data)
{
    if (data.startup_error.get())
        return;
    data.connection_changes.with([&](ConnectionChanges&) { remove_while_locked(data); });
}

}
