#pragma once

// Moving a connection's secret to a new credential-store entry: a row that names an entry of an
// earlier version's form (which another data file, or another connection of a copy of this one,
// may name too), or none, gets a name of its own (data/connection_entry_name.h).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "data/data_state.h"

namespace welkinor {

// Call with the connection-changes lock held and the database not locked. Gives connection `id`'s
// secret the new entry `to` (never named before), in an order in which a stop at any point leaves
// the row naming an entry that holds its secret, and every entry that no row names noted among
// those the start removes (data/removed_secrets_note.h):
// 1. `to` is noted; a failure ends here, and nothing was stored;
// 2. `secret` is stored under `to`; a failure ends here, with the row naming `from` as before and
//    `to` noted (a store that gave up waiting may have kept it);
// 3. in one write the row's secret_ref becomes `to`, only while it still names `from`; `to` leaves
//    the note and `from` is noted. A row that is gone or names another entry by now changes
//    nothing: `to` is removed again, or stays noted for the start;
// 4. `from` is removed and taken out of the note; a store that refuses leaves it noted for the
//    start, and no failure is reported: the secret has its new home.
// `from` none (the row names no entry): step 3 names `to` while the row names none.
Result<void> rehome_connection_secret(DataState& data, std::int64_t id, std::optional<std::string> const& from,
    std::string const& to, std::string_view secret);

}
