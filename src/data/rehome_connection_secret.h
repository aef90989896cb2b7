#pragma once

// Moving a connection's secret to another credential-store entry: a row that still names an entry
// under the bare name earlier versions gave (which another data file may name too) gets the entry
// name of this data file's own (data/data_file_id.h).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "data/data_state.h"

namespace welkinor {

// Call with the connection-changes lock held and the database not locked. Gives connection `id`'s
// secret the entry `to`, in an order in which a stop at any point leaves the row naming an entry
// that holds its secret, and no entry noted that a row names:
// 1. `secret` is stored under `to`; a failure ends here, with the row naming `from` as before (an
//    entry of `to` that no row names carries this file's identity, and the start removes it);
// 2. in one write the row's secret_ref becomes `to`, only while it still names `from`, and `from`
//    is noted among the entries to remove (data/removed_secrets_note.h);
// 3. `from` is removed and taken out of the note; a store that refuses leaves it noted for the
//    start, and no failure is reported: the secret has its new home.
// `from` none (the row names no entry): step 2 names `to` while the row names none. `from` equal
// to `to`: the secret is written over in place, and nothing else changes.
Result<void> rehome_connection_secret(DataState& data, std::int64_t id, std::optional<std::string> const& from,
    std::string const& to, std::string_view secret);

}
