#pragma once

// A data state for tests, built the way setup builds one.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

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

// The entry that the row of connection `id` names, checked to be of the form the data file gives
// its connections' secrets, "connection-<id>@<identity>.<32 lower-case hexadecimal digits>",
// written out here rather than asked of the program, so the tests hold the form the keyring keeps.
// Throws when there is no such row, or it names no entry or one of another form. Ask while the row
// is there: once it is gone, nothing tells the name.
std::string own_entry_name(Database& database, std::int64_t id);
std::string own_entry_name(DataState& data, std::int64_t id);

// A name of that form for connection `id` of the data file that nothing else is given, for rows a
// test writes itself.
std::string fresh_entry_name(Database& database, std::int64_t id);

// The text with the random part of every entry name of that form written as "<random>", for
// comparing what names a program made with the names a test expects.
std::string random_parts_hidden(std::string_view text);

// The data files the program cannot open, each with its name for a test's trace.
enum class UnopenableFile {
    // Its schema version is 99, newer than any this program knows: left as it is, unread.
    NewerVersion,
    // Its bytes are text, not a database's.
    NotADatabase,
};
std::string_view describe(UnopenableFile kind);
inline constexpr UnopenableFile unopenable_files[] = { UnopenableFile::NewerVersion, UnopenableFile::NotADatabase };

// Makes the closed data file at `path` one the program cannot open. Throws when it cannot.
void make_unopenable(std::filesystem::path const& path, UnopenableFile kind);

// Leaves in `folder` (which must exist) the data file of a run that was killed: welkinor.db with
// its WAL, holding the setting wizard.done = 1, and the WAL index beside it, copied while the
// file was open. `scratch` is a folder for the open original.
void leave_data_file_of_a_killed_run(std::filesystem::path const& folder, std::filesystem::path const& scratch);

}
