#pragma once

// The note of keyring entries that this data file's changes may have left behind with no row
// naming them. A removal notes its connection's entry in the same write that deletes the row, and
// takes it out of the note once the store has removed the entry; a secret moved to a new name is
// noted under that name before it is stored, until its row names it. A stop in between (a crash, a
// kill) or a store that refused leaves the entry noted, and the next start removes it unless a row
// names it. The keyring belongs to the whole account: other data folders, and copies of this very
// file, keep their connections' entries under the same service, so an entry that no row of this
// file names is this file's to remove only when its own change noted it.
//
// Kept in the settings row removed_secrets_note_key as a JSON array of entry names, in the order
// they were noted, each once; the row is gone while nothing is noted. All functions but the last
// take a database the caller holds locked; run them in the transaction of the write they belong to.

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "data/data_state.h"
#include "data/database.h"

namespace welkinor {

inline constexpr std::string_view removed_secrets_note_key = "keyring.entries_to_remove";

// The noted entries, none for a missing row. A value that does not read strictly as an array of
// strings is an error: which entries are this file's cannot be told.
Result<std::vector<std::string>> read_removed_secrets(Database& database);

// Adds the entry unless it is noted already. A note that cannot be read is started afresh, with a
// warn row: the names lost leave their entries in the keyring, which is never the loss of one.
Result<void> note_removed_secret(Database& database, std::string_view entry);

// Takes the entries out of the note; entries it does not hold change nothing.
Result<void> forget_removed_secrets(Database& database, std::span<std::string const> entries);

// Removes a noted entry from the credential store and, once it is gone, takes it out of the note.
// Call with the database not locked. The store's refusal is returned and leaves the entry noted
// for the next start; taking it out of the note is best effort, as a name left noted only has the
// next start remove an entry already gone.
Result<void> remove_noted_entry(DataState& data, std::string const& entry);

}
