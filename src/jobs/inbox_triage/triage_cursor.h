#pragma once

// How far the inbox of one mailbox has been read: the saved state's "mailbox" and "cursor".
// Mail above the cursor's last UID is new, as long as the inbox keeps its UIDVALIDITY.

#include <cstdint>
#include <optional>

#include "core/json.h"
#include "core/result.h"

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

// The cursor a saved state holds for this mailbox; none for another mailbox, a state without a
// readable cursor, or a state that is not an object.
std::optional<TriageCursor> saved_cursor(json::Json const& state, std::int64_t mailbox_id);

// Sets "mailbox" and "cursor" and keeps every other key. A state that is not an object (only an
// outside edit makes one) is replaced by an object holding the two keys.
void save_cursor(json::Json& state, std::int64_t mailbox_id, TriageCursor cursor);

}
