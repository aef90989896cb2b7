#pragma once

// The identity of a data file: 128 random bits, as 32 lower-case hexadecimal digits, made when
// the file is first made (schema step 8) and kept in its settings. It tells this file's
// credential-store entries from those of every other data file of the account, whose connection
// ids start at 1 just the same. A copy of the file (a backup put back, the export's copy) keeps
// it, and with it the names of its secrets.

#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "data/database.h"

namespace welkinor {

inline constexpr std::string_view data_file_id_key = "data_file.id";

struct DataFileId {
    // 32 lower-case hexadecimal digits.
    std::string hex;

    bool operator==(DataFileId const&) const = default;
};

// Whether the text is an identity as the file keeps it.
bool is_data_file_id(std::string_view text);

// On a database the caller holds locked: the identity the file keeps, none when its row is missing
// or does not read as one. Writes nothing, so it also reads a file opened for reading alone.
Result<std::optional<DataFileId>> stored_data_file_id(Database& database);

// On a database the caller holds locked: the file's identity. A row that is missing or does not
// read as an identity (changed by hand) is made anew in the caller's write: no name was ever built
// from it, and what rows already name they keep naming, so a new identity loses no secret; the
// start gives those entries the new names.
Result<DataFileId> read_data_file_id(Database& database);

}
