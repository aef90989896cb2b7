#pragma once

// The start's one step in the credential store, in a task of its own: a keyring slow to answer
// (one still starting at login, say) must not hold up the start.

#include <memory>

#include "core/runtime.h"
#include "data/data_state.h"

namespace welkinor {

// First the secrets that rows of earlier versions keep under names of an earlier form move to names
// of their own (data/earlier_connection_entries.h), then the entries this file's changes noted and
// no row names go (data/orphaned_connection_secrets.h); a store that could not be reached for the first leaves
// the second to the next start. Never fails: what goes wrong is a warn row in the log.
void settle_connection_secrets(DataState& data);

// The same on the blocking pool, as a task started now. Each half holds the connection-changes
// lock, so it never meets an addition, a removal or a write-back half-way.
void start_settling_connection_secrets(Runtime& runtime, std::shared_ptr<DataState> data);

}
