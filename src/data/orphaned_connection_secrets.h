#pragma once

// Secrets whose connection is gone. A removal deletes the row first and its credential-store
// entry after, noting the entry in the row's write (data/removed_secrets_note.h), so a stop
// between the two (a crash, a kill) or a store that refused leaves the entry noted. The start
// removes the noted entries, in a task of its own: a keyring slow to answer (one still starting
// at login, say) must not hold up the start.

#include <memory>

#include "core/runtime.h"
#include "data/data_state.h"

namespace welkinor {

// Removes every entry the removals of this data file noted, unless a row names it now (its id was
// given to a connection added since): such a name leaves the note, and its entry stays. Every
// other entry of the store stays, whatever its name: the keyring is the whole account's, and an
// entry no row names may be another data folder's. A removed entry leaves the note at once; one
// the store kept stays noted for the next start. Holds the connection-changes lock throughout, so
// no connection is added or removed meanwhile.
//
// Never fails: what goes wrong is a warn row in the log. After a store that cannot be reached it
// stops at once rather than wait out each further call's limit. Does nothing while the data file
// could not be opened: the in-memory database in its place has no note.
void remove_orphaned_connection_secrets(DataState& data);

// The same on the blocking pool, as a task started now. Holding the connection-changes lock, it
// never meets an addition or a removal half-way, whatever the commands do meanwhile.
void start_removing_orphaned_connection_secrets(Runtime& runtime, std::shared_ptr<DataState> data);

}
