#pragma once

// Secrets whose connection is gone. A removal deletes the row first and its credential-store
// entry after, so a stop between the two (a crash, a kill) leaves the entry behind with nothing
// that names it. The start removes such entries before anything else reaches the connections.

#include "data/data_state.h"

namespace welkinor {

// Removes every entry named as connection_entry_name names them whose id has no row; every other
// entry of the store stays, whatever its name. Holds the connection-changes lock throughout, so
// no connection is added or removed meanwhile.
//
// Never fails the start: what goes wrong is a warn row in the log. After a store that cannot be
// reached it stops at once, so the start waits for at most one call's limit more. Does nothing
// while the data file could not be opened: the in-memory database in its place has no rows, and
// every secret would look left behind.
void remove_orphaned_connection_secrets(DataState& data);

}
