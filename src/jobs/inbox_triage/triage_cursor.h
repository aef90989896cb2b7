#pragma once

// How far the inbox of one mailbox has been read: the saved state's "mailbox",
// "mailboxCreatedAt" and "cursor". Mail above the cursor's last UID is new, as long as the inbox
// keeps its UIDVALIDITY and the mailbox is the very connection the cursor was written for: ids
// are given out again, and two servers' (or one server's two accounts') inboxes can report the
// same UIDVALIDITY, so neither number alone says whose inbox it is.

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

// The mailbox a saved state's cursor was written for: "mailbox" (an integer) with
// "mailboxCreatedAt" (text) where the state kept it; states written before it was kept name the
// id alone. None when "mailbox" is missing or not an integer, or "mailboxCreatedAt" is present
// but not text.
std::optional<ConnectionReference> cursor_mailbox(json::Json const& state);

// The cursor a saved state holds for this mailbox, by `is_connection_of`. A state that names its
// mailbox by id alone was stored by the job's newest real run that ended ok, which started at
// `stored_by_run_at`: a connection made after that is another mailbox under the same id, and
// without such a run the cursor counts for none. None too for a state without a readable cursor
// or one that is not an object.
std::optional<TriageCursor> saved_cursor(
    json::Json const& state, ConnectionIdentity const& mailbox, std::optional<std::string> const& stored_by_run_at);

// Sets "mailbox", "mailboxCreatedAt" and "cursor" and keeps every other key. A state that is not
// an object (only an outside edit makes one) is replaced by an object holding the three keys.
void save_cursor(json::Json& state, ConnectionIdentity const& mailbox, TriageCursor cursor);

}
