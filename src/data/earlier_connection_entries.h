#pragma once

// Rows written by earlier versions name their secrets' entries "connection-<id>", a name every
// data file of the account gives (ids start at 1 in each), or "connection-<id>@<identity>", a name
// that a connection given the same id again, or a copy of the file, gives too. The start moves
// each such secret to a name of its own (data/connection_entry_name.h), so that no other
// connection can overwrite, remove or be given it.

#include "data/data_state.h"

namespace welkinor {

enum class KeyringReach {
    Answered,
    // The store could not be reached: what is left is tried again at the next start.
    Unreachable,
};

// For each row whose secret_ref is not a name of its own for this file: the secret is read from
// the entry the row names and moved to a new name in the safe order of
// data/rehome_connection_secret.h. An entry the store does not have leaves the row as it is (its
// readers already ask to connect it again). A refusal is a warn row and the next row is tried; a
// store that cannot be reached is a warn row and ends the step. Holds the connection-changes lock
// throughout. Does nothing while the data file could not be opened.
KeyringReach move_earlier_connection_entries(DataState& data);

}
