#pragma once

// A data state for tests, built the way setup builds one.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "data/data_state.h"
#include "data/database.h"
#include "platform/secret_store.h"

namespace welkinor::testing {

enum class DataFile {
    OnDisk,   // `folder/welkinor.db`, created when missing
    InMemory, // a private in-memory database; `folder` is only recorded
};

// Opens and migrates the database and builds the data state around it with `secrets` (a fresh
// MemorySecretStore when none is given). Throws when the database cannot be opened, which fails
// the test that asked.
std::shared_ptr<DataState> make_test_data_state(std::filesystem::path const& folder, DataFile file,
    std::shared_ptr<SecretStore> secrets = nullptr, std::optional<std::string> startup_error = std::nullopt);

// The identity the data file keeps in its settings (data_file.id): 32 lower-case hexadecimal
// digits. Throws when the file keeps none, or one of another form.
std::string kept_data_file_id(Database& database);

// "connection-<id>@<identity>": the name the data file gives the entry of connection `id`, written
// out here rather than asked of the program, so the tests hold the form the keyring keeps. Throws
// as kept_data_file_id does.
std::string own_entry_name(Database& database, std::int64_t id);
std::string own_entry_name(DataState& data, std::int64_t id);

// Leaves in `folder` (which must exist) the data file of a run that was killed: welkinor.db with
// its WAL, holding the setting wizard.done = 1, and the WAL index beside it, copied while the
// file was open. `scratch` is a folder for the open original.
void leave_data_file_of_a_killed_run(std::filesystem::path const& folder, std::filesystem::path const& scratch);

}
