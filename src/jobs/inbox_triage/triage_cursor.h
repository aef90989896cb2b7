#pragma once

// How far the inbox of a mailbox has been read: the saved state's "mailbox", "mailboxAddress" and
// "cursor" for the address read last, and "otherMailboxes" [{"address", "cursor"}] for the few
// read before it. Mail above a cursor's last UID is new, as long as the inbox keeps its
// UIDVALIDITY and the mailbox has the address the cursor was written for.
//
// The address names the inbox, not the connection row: a mailbox removed and added back is a new
// row but the same inbox, and must go on from where its triage left off rather than read its last
// two days again (which would draft anew the replies the person skipped or saw withdrawn), also
// when other addresses were read in between. Ids are given out again and two accounts' inboxes can
// report the same UIDVALIDITY, so neither number alone says whose inbox it is.
//
// States written by earlier versions name the connection instead: by its id and creation time,
// or by the id alone. They keep counting for that very connection.

#include <cstdint>
#include <optional>
#include <string>

#include "core/json.h"
#include "core/result.h"
#include "data/connections.h"

namespace welkinor {

struct TriageCursor {
    // The inbox's UIDVALIDITY when the cursor was written; 0 when the server reported none.
    std::uint32_t uid_validity { 0 };
    // The highest UID read.
    std::uint32_t last_uid { 0 };

    bool operator==(TriageCursor const&) const = default;
};

// {"uidValidity", "lastUid"} (or the two numbers as an array in that order), each a whole number
// from 0 to 4294967295; other keys are ignored.
Result<TriageCursor> read_triage_cursor(json::Json const& value);

// The mailbox a run reads: its connection, and the address that names its inbox.
struct TriageMailbox {
    ConnectionIdentity connection;
    std::string address;
};

// Whether the state names its mailbox by the connection's id alone, as the first states did: only
// the start of the run that stored it (the job's newest real run that ended ok) then tells which
// connection it was.
bool names_mailbox_by_id_alone(json::Json const& state);

// The cursor a saved state holds for this mailbox. A state with "mailboxAddress" counts for that
// address (ASCII letter case aside), whatever connection now has it, and so does each entry of
// "otherMailboxes" for its own. An earlier state counts only
// for its own connection (`is_connection_of`): by id and "mailboxCreatedAt", or by id alone when
// the connection was made no later than `stored_by_run_at`, and for none without such a run.
// None too for a state without a readable cursor or one that is not an object.
std::optional<TriageCursor> saved_cursor(
    json::Json const& state, TriageMailbox const& mailbox, std::optional<std::string> const& stored_by_run_at);

// Sets "mailbox" (the connection's id), "mailboxAddress" (in lower case) and "cursor", drops the
// earlier "mailboxCreatedAt" and keeps every other key. The address read until now, when it is
// another, moves to the front of "otherMailboxes" with its cursor (at most seven are kept there;
// the key is left out while there are none). A state that is not an object (only an
// outside edit makes one) is replaced by an object holding the three keys.
void save_cursor(json::Json& state, TriageMailbox const& mailbox, TriageCursor cursor);

}
