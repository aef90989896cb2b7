#pragma once

// Secrets whose connection is gone. A removal deletes the row first and its credential-store
// entry after, noting the entry in the row's write (data/removed_secrets_note.h), so a stop
// between the two (a crash, a kill) or a store that refused leaves the entry noted. An entry
// written before its row named it (a secret moved to this file's own name, cut off half-way)
// carries this file's identity and no row names it. The start removes both kinds, in a task of
// its own (data/connection_secrets_at_start.h).

#include "data/data_state.h"

namespace welkinor {

// Removes, in this order:
// 1. every entry the removals of this data file noted that no row's secret_ref names now; a noted
//    name that a row names (its id was given to a connection added since, which stored its own
//    secret there) leaves the note, and its entry stays;
// 2. every entry the store lists whose name carries this data file's identity and that no row
//    names (a secret moved to this file's own name, cut off before its row named it; a removal
//    whose note could not be read and was started afresh).
// Every other entry of the store stays, whatever its name: the keyring is the whole account's,
// and an entry of another name may be another data folder's or another program's. A removed
// entry leaves the note at once; one the store kept stays noted for the next start. Holds the
// connection-changes lock throughout, so no connection is added or removed meanwhile.
//
// Never fails: what goes wrong is a warn row in the log. After a store that cannot be reached it
// stops at once rather than wait out each further call's limit. Does nothing while the data file
// could not be opened: the in-memory database in its place has no note.
void remove_orphaned_connection_secrets(DataState& data);

}
