#pragma once

// Secrets whose connection is gone. A removal deletes the row first and its credential-store
// entry after, noting the entry in the row's write (data/removed_secrets_note.h), so a stop
// between the two (a crash, a kill) or a store that refused leaves the entry noted. A secret
// stored before a row names it (one moved to a new name, data/rehome_connection_secret.h) is
// noted before the store call, and an addition whose store failed notes its entry as it removes
// its row, so these too are noted until a row names them or they are gone. The start removes them
// in a task of its own (data/connection_secrets_at_start.h).

#include "data/data_state.h"

namespace welkinor {

// Removes every entry the changes of this data file noted that no row's secret_ref names now; a
// noted name that a row names (an earlier version gave a removed connection's id, and with it its
// entry name, to a connection added since) leaves the note, and its entry stays.
//
// Nothing else is removed, whatever its name: the keyring is the whole account's, and an entry
// this file's rows do not name may be another data folder's, another program's, or a copy's of
// this very file (a backup put back, or the export's copy in use beside it), which names entries
// under the same identity. A removed entry leaves the note at once; one the store kept stays noted
// for the next start. Holds the connection-changes lock throughout, so no connection is added or
// removed meanwhile.
//
// Never fails: what goes wrong is a warn row in the log. After a store that cannot be reached it
// stops at once rather than wait out each further call's limit. Does nothing while the data file
// could not be opened: the in-memory database in its place has no note.
void remove_orphaned_connection_secrets(DataState& data);

}
