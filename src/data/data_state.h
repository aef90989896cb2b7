#pragma once

// The one object through which the application reaches its stored data: the data folder, the
// credential store, the single database connection, the start-up error and the cached
// credential-store check. Built once at start, shared by every state object and task.
//
// The database is reached only through `db.with([&](Database& db) { ... })`: one statement or one
// short transaction per call, never across a network wait. Delete-everything replaces the live
// connection inside such a call by assigning a new Database to the reference; the old
// connection closes at that moment, so its files can then be removed.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/result.h"
#include "data/database.h"
#include "data/guarded.h"
#include "data/keychain_status.h"
#include "platform/secret_store.h"

namespace welkinor {

struct ConnectionRow;

// The lock that a connection's removal and every write keyed by a connection id both hold: the
// write checks under it that the row is still the connection it read, so nothing is written into
// a connection that was removed meanwhile, nor into a newer one that was given the same id. It
// is taken before the database lock and may be held across a credential-store call.
struct ConnectionChanges {
    // The creation time of the newest row removed while this process runs. A new row is created
    // strictly after it, so a row that takes a removed row's id never takes its creation time too
    // (which, with the id, is what tells connections apart).
    std::optional<std::string> newest_removed;
    // Run in the transaction that deletes a row, with the row as it was: what must go with the
    // connection goes in the same write (the approval queue retires the drafts written for a
    // mailbox). Set once at start; a failure keeps the row.
    std::function<Result<void>(Database&, ConnectionRow const&)> on_removal;

    void note_removed(std::string const& created_at)
    {
        if (!newest_removed || created_at > *newest_removed)
            newest_removed = created_at;
    }
};

struct DataState {
    DataState(std::filesystem::path data_dir_, std::shared_ptr<SecretStore> secrets_, Database database,
        std::optional<std::string> startup_error_);

    // The data folder: welkinor.db lives in it, mcp.json beside it.
    std::filesystem::path const data_dir;
    std::shared_ptr<SecretStore> const secrets;
    Guarded<Database> db;
    // Set when the data file could not be opened at start (the program then runs on an in-memory
    // database); while it stands no job run starts. Cleared only by delete-everything.
    Guarded<std::optional<std::string>> startup_error;
    Guarded<ConnectionChanges> connection_changes;
    // Empty until the credential store has been checked successfully once.
    Guarded<std::optional<KeychainStatus>> keychain_status;
};

std::shared_ptr<DataState> new_data_state(std::filesystem::path data_dir, std::shared_ptr<SecretStore> secrets,
    Database database, std::optional<std::string> startup_error);

// How long quit waits for a write or an export that holds the database before it ends anyway.
inline constexpr std::chrono::seconds DATA_FILE_CLOSE_WAIT { 3 };

// At quit: once the database is free (waiting at most `limit`), the data file gets every change
// and is closed (Database::close_file); later work reaches no file. A file still held at the
// limit stays open: the process ends with its last changes in the WAL, where the next open
// finds them.
Result<void> close_data_file(DataState& data, std::chrono::steady_clock::duration limit = DATA_FILE_CLOSE_WAIT);

}
