#pragma once

// Which mailbox a waiting email goes out from, and what becomes of the emails written for a
// mailbox that is removed. Connection ids are given out again, so an email names its mailbox by
// the id together with the connection's creation time: a mailbox connected later under the same
// id never sends what was written for the one before.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "approvals/approval.h"
#include "approvals/approvals_state.h"
#include "core/result.h"
#include "data/connections.h"
#include "data/database.h"

namespace welkinor {

// Whether the approval is an email written for this mailbox connection: what the mailbox's
// removal withdraws. One written for no mailbox in particular is written for none.
bool written_for(Approval const& approval, ConnectionIdentity const& mailbox);

// How many emails written for the mail connection `id` wait for an answer, dry runs (which can
// never go out) left out: what removing the mailbox would withdraw. 0 when no such mailbox exists.
Result<std::int64_t> count_waiting_for_mailbox(DataState& data, std::int64_t id);

// On a database locked inside the removal's transaction: every waiting email written for the
// removed mailbox expires with the text saying why. Answers their ids; nothing for another kind.
Result<std::vector<std::int64_t>> retire_drafts_of(Database& db, ConnectionRow const& removed);

// From now on, each removal of a connection retires the drafts written for it and gives its
// replies their address keys (see reply_keys.h) in the same transaction, and the phone cards of
// those drafts are updated after it.
void retire_drafts_on_removal(std::shared_ptr<ApprovalsState> const& state);

// The address of a mail connection; none for another kind, or settings that do not read.
std::optional<std::string> mailbox_address(ConnectionRow const& row);

// The address an email approval would go out from among the connections (in id order); none for
// another kind, or when no connected mailbox is the one it was written for.
std::optional<std::string> sending_address(Approval const& approval, std::vector<ConnectionRow> const& connections);

}
