#pragma once

// Rows written by earlier versions name their secrets' entries "connection-<id>", a name every
// data file of the account gives (ids start at 1 in each). The start moves each such secret to
// the entry name of this data file's own (data/data_file_id.h), so that no other data file can
// overwrite or remove it.

#include "data/data_state.h"

namespace welkinor {

enum class KeyringReach {
    Answered,
    // The store could not be reached: what is left is tried again at the next start.
    Unreachable,
};

// For each row whose secret_ref is not the connection's own entry name for this file: the secret
// is read from the entry the row names and moved to the own name in the safe order of
// data/rehome_connection_secret.h. An entry the store does not have leaves the row as it is (its
// readers already ask to connect it again). A refusal is a warn row and the next row is tried; a
// store that cannot be reached is a warn row and ends the step. Holds the connection-changes lock
// throughout. Does nothing while the data file could not be opened.
KeyringReach move_earlier_connection_entries(DataState& data);

}
