#pragma once

// Opening the data file and bringing its schema up to the version this program knows.

#include <cstdint>
#include <filesystem>

#include "core/result.h"
#include "data/database.h"

namespace welkinor {

// The number of migration steps this program knows; a file at this version is current.
inline constexpr std::uint32_t current_schema_version = 8;

// Opens (creating when missing) and prepares the database file. A failed preparation closes the
// connection again, so no half-prepared connection is ever handed out.
Result<Database> open_database(std::filesystem::path const& path);
// A new private in-memory database with the full schema.
Result<Database> open_memory_database();

// Sets the pragmas, refuses a newer file, and applies each missing step in its own transaction.
// A file must then take one committed write: a file that opened for reading alone (read-only
// file or folder) or sits on a full disk fails here rather than at every later change.
Result<void> prepare_database(Database& database);

// The schema version: the header's user_version as an unsigned 32-bit number.
Result<std::uint32_t> read_user_version(Database& database);

}
