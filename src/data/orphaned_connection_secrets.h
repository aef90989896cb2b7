#pragma once

// Secrets whose connection is gone. A removal deletes the row first and its credential-store
// entry after, so a stop between the two (a crash, a kill) leaves the entry behind with nothing
// that names it. The start removes such entries, in a task of its own: a keyring slow to answer
// (one still starting at login, say) must not hold up the start.

#include <memory>

#include "core/runtime.h"
#include "data/data_state.h"

namespace welkinor {

// Removes every entry named as connection_entry_name names them whose id has no row; every other
// entry of the store stays, whatever its name. Holds the connection-changes lock throughout, so
// no connection is added or removed meanwhile.
//
// Never fails: what goes wrong is a warn row in the log. After a store that cannot be reached it
// stops at once rather than wait out each further call's limit. Does nothing while the data file
// could not be opened: the in-memory database in its place has no rows, and every secret would
// look left behind.
void remove_orphaned_connection_secrets(DataState& data);

// The same on the blocking pool, as a task started now. Holding the connection-changes lock, it
// never meets an addition or a removal half-way, whatever the commands do meanwhile.
void start_removing_orphaned_connection_secrets(Runtime& runtime, std::shared_ptr<DataState> data);

}
