#pragma once

// The names of the credential-store entries that hold connections' secrets. The keyring belongs to
// the whole account: every data folder of it, every copy of a data file (a backup put back, the
// export's copy beside the original) and every earlier state of one store under the one service.
// Connection ids are given out again once the newest row is removed, and a copy keeps its
// original's identity, so neither the id nor the identity tells two connections' secrets apart:
// each name also carries random digits made when the secret is stored,
//
//     connection-<id>@<data file identity>.<32 lower-case hexadecimal digits>
//
// and no other connection, of this file or of any copy or earlier state of it, is ever given it.
// Rows of earlier versions name "connection-<id>" (no identity) or "connection-<id>@<identity>"
// (no random digits) until the start moves them (data/earlier_connection_entries.h).

#include <cstdint>
#include <string>
#include <string_view>

#include "core/result.h"
#include "data/data_file_id.h"

namespace welkinor {

// A name that has never been given, for a secret of connection `id` of the data file `file`.
// Fails only when the system's random source does.
Result<std::string> new_connection_entry_name(std::int64_t id, DataFileId const& file);

// Whether `entry` is a name new_connection_entry_name gives for connection `id` of `file`. A row
// naming anything else (a name of an earlier version, or of another identity) has its secret
// moved to a new name before a new secret is written for it.
bool is_own_entry_name(std::string_view entry, std::int64_t id, DataFileId const& file);

// Whether `entry` carries `file`'s identity, whatever the id: a name of the form above or of the
// last version's. What "Delete everything" removes beside the entries the rows and the note name.
bool is_entry_of_data_file(std::string_view entry, DataFileId const& file);

}
