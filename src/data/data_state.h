#pragma once

// The one object through which the application reaches its stored data: the data folder, the
// credential store, the single database connection, the start-up error and the cached
// credential-store check. Built once at start, shared by every state object and task.
//
// The database is reached only through `db.with([&](Database& db) { ... })`: one statement or one
// short transaction per call, never across a network wait. Delete-everything replaces the live
// connection inside such a call by assigning a new Database to the reference; the old
// connection closes at that moment, so its files can then be removed.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "data/database.h"
#include "data/guarded.h"
#include "data/keychain_status.h"
#include "platform/secret_store.h"

namespace welkinor {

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
    // Empty until the credential store has been checked successfully once.
    Guarded<std::optional<KeychainStatus>> keychain_status;
};

std::shared_ptr<DataState> new_data_state(std::filesystem::path data_dir, std::shared_ptr<SecretStore> secrets,
    Database database, std::optional<std::string> startup_error);

}
