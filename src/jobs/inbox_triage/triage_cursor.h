#pragma once

// How far the inbox of a mailbox has been read: the saved state's "mailbox", "mailboxAddress",
// "mailboxServer" and "cursor" for the address read last, and "otherMailboxes" [{"address",
// "server", "cursor"}] for the few read before it. Mail above a cursor's last UID is new, as long
// as the inbox keeps its UIDVALIDITY, the mailbox has the address the cursor was written for, and
// is read from the same IMAP server.
//
// The address names the inbox, not the connection row: a mailbox removed and added back is a new
// row but the same inbox, and must go on from where its triage left off rather than read its last
// two days again (which would draft anew the replies the person skipped or saw withdrawn), also
// when other addresses were read in between. Ids are given out again and two accounts' inboxes can
// report the same UIDVALIDITY, so neither number alone says whose inbox it is. Nor does the
// address alone: moved to another server (a migration that keeps the UIDVALIDITY, or two servers
// that number from small values), it is another inbox whose mail may lie at or below the saved
// place, so a place read from another server is not taken. A server is named by its host (ASCII
// letter case aside) and port as the mailbox's settings give them.
//
// States written by earlier versions name no server: their places are taken as before. Older ones
// name the connection instead of the address: by its id and creation time, or by the id alone.
// They keep counting for that very connection.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// The IMAP server an inbox is read from.
struct InboxServer {
    std::string host;
    std::uint16_t port { 0 };

    bool operator==(InboxServer const&) const = default;
};

// Whether both name one server: the same host, ASCII letter case aside, and the same port.
bool same_server(InboxServer const& one, InboxServer const& other);

// The mailbox a run reads: its connection, the address that names its inbox, and the server it
// is read from.
struct TriageMailbox {
    ConnectionIdentity connection;
    std::string address;
    InboxServer server;
};

// What a saved state holds for an address: how far its inbox was read, and from which server
// (none in a state of an earlier version).
struct SavedPlace {
    TriageCursor cursor;
    std::optional<InboxServer> server;

    bool operator==(SavedPlace const&) const = default;
};

// Whether the state names its mailbox by the connection's id alone, as the first states did: only
// the start of the run that stored it (the job's newest real run that ended ok) then tells which
// connection it was.
bool names_mailbox_by_id_alone(json::Json const& state);

// The place a saved state holds for this mailbox's address. A state with "mailboxAddress" counts
// for that address (ASCII letter case aside), whatever connection now has it, and so does each
// entry of "otherMailboxes" for its own. An earlier state counts only for its own connection
// (`is_connection_of`): by id and "mailboxCreatedAt", or by id alone when the connection was made
// no later than `stored_by_run_at`, and for none without such a run. None too for a state without
// a readable cursor, with a server that does not read ({"host": text, "port": 0 to 65535}), or
// that is not an object.
std::optional<SavedPlace> saved_place(
    json::Json const& state, TriageMailbox const& mailbox, std::optional<std::string> const& stored_by_run_at);

// Whether the place was read from this mailbox's server, or saved before places named theirs.
bool is_read_from(SavedPlace const& place, TriageMailbox const& mailbox);

// What the run's log says of a place read from another server: "the saved place in the inbox was
// read from {old}, not from this mailbox's server {new}: reading the last two days instead".
std::string other_server_text(InboxServer const& saved_from, TriageMailbox const& mailbox);

// The cursor the reading goes on from: the place's, when it was read from this server.
std::optional<TriageCursor> cursor_of_place(std::optional<SavedPlace> const& place, TriageMailbox const& mailbox);

// The same for the place the state holds for this mailbox (saved_place).
std::optional<TriageCursor> saved_cursor(
    json::Json const& state, TriageMailbox const& mailbox, std::optional<std::string> const& stored_by_run_at);

// Sets "mailbox" (the connection's id), "mailboxAddress" (in lower case), "mailboxServer"
// ({"host", "port"}) and "cursor", drops the earlier "mailboxCreatedAt" and keeps every other key.
// The address read until now, when it is another, moves to the front of "otherMailboxes" with its
// server (where its state named one) and cursor; at most seven are kept there, and the key is left
// out while there are none. A state that is not an object (only an outside edit makes one) is
// replaced by an object holding the four keys. Answers the addresses whose places were dropped to
// keep seven: normally none, or the one read longest ago.
std::vector<std::string> save_cursor(json::Json& state, TriageMailbox const& mailbox, TriageCursor cursor);

// What the run's log says of a dropped place: "the saved place of {address} in its inbox was
// dropped, as only the 8 addresses read last keep theirs: if it is read again, its last two days
// are read".
std::string dropped_place_text(std::string_view address);

}
