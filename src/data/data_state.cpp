/*
 * Builds the shared DataState and closes its data file at quit. A new state starts with no removed
 * connection recorded, no removal hook and no credential-store check on record.
 */
#include "data/data_state.h"

#include <utility>

namespace welkinor {

DataState::DataState(std::filesystem::path data_dir_, std::shared_ptr<SecretStore> secrets_, Database database,
    std::optional<std::string> startup_error_)
    : data_dir(std::move(data_dir_))
    , secrets(std::move(secrets_))
    , db(std::move(database))
    , startup_error(std::move(startup_error_))
    , connection_changes(ConnectionChanges {})
    , keychain_status(std::nullopt)
{
}

std::shared_ptr<DataState> new_data_state(std::filesystem::path data_dir, std::shared_ptr<SecretStore> secrets,
    Database database, std::optional<std::string> startup_error)
{
    return std::make_shared<DataState>(std::move(data_dir), std::move(secrets), std::move(database),
        std::move(startup_error));
}

Result<void> close_data_file(DataState& data, std::chrono::steady_clock::duration limit)
{
    // An empty result means the database lock was not free within `limit`, so the file is left
    // open.
    auto closed = data.db.with_within(limit, [](Database& db) { return db.close_file(); });
    if (!closed)
        return Error { "a write or an export still held the data file" };
    return *closed;
}

}
