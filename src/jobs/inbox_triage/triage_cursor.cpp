#include "jobs/inbox_triage/triage_cursor.h"

#include <limits>
#include <set>
#include <vector>

#include <fmt/format.h>

#include "core/text.h"
#include "mail/server_place.h"

namespace welkinor {

namespace {

constexpr char const* address_key = "mailboxAddress";
constexpr char const* server_key = "mailboxServer";
constexpr char const* created_at_key = "mailboxCreatedAt";
constexpr char const* others_key = "otherMailboxes";
// The other addresses whose places are kept beside the one read last. A handful is all a person
// switches between; the one read longest ago goes first.
constexpr std::size_t most_other_mailboxes = 7;

// The readable cursor of `value`, if any.
std::optional<TriageCursor> cursor_in(json::Json const& value)
{
    auto read = read_triage_cursor(value);
    if (read.is_error())
        return std::nullopt;
    return read.value();
}

// The server a place was read from, kept under `key` of `holder`: none when the key is absent (a
// state of an earlier version), an error when it does not read.
Result<std::optional<InboxServer>> server_in(json::Json const& holder, char const* key)
{
    auto const found = holder.find(key);
    if (found == holder.end())
        return std::optional<InboxServer>();
    InboxServer server;
    json::Record record(*found);
    record.field("host", server.host).field("port", server.port);
    TRY(record.read("struct InboxServer"));
    return std::optional(std::move(server));
}

// The place `holder` keeps under "cursor" and `server` (the key of its server); none when either
// does not read.
std::optional<SavedPlace> place_in(json::Json const& holder, char const* server)
{
    auto const cursor = holder.find("cursor");
    auto const read_server = server_in(holder, server);
    if (cursor == holder.end() || read_server.is_error())
        return std::nullopt;
    auto const read_cursor = cursor_in(*cursor);
    if (!read_cursor)
        return std::nullopt;
    return SavedPlace { *read_cursor, read_server.value() };
}

// An entry of "otherMailboxes": {"address", "server", "cursor"}, the address in lower case.
struct OtherMailbox {
    std::string address;
    SavedPlace place;
};

// The entries of "otherMailboxes" that read, in their order (the one read most recently first).
std::vector<OtherMailbox> other_mailboxes(json::Json const& state)
{
    std::vector<OtherMailbox> others;
    auto const list = state.find(others_key);
    if (list == state.end() || !list->is_array())
        return others;
    for (auto const& entry : *list) {
        if (!entry.is_object())
            continue;
        auto const address = entry.find("address");
        if (address == entry.end() || !address->is_string())
            continue;
        if (auto const place = place_in(entry, "server"))
            others.push_back({ text::ascii_lower(address->get<std::string>()), *place });
    }
    return others;
}

json::Json server_json(InboxServer const& server) { return json::Json { { "host", server.host }, { "port", server.port } }; }

json::Json cursor_json(TriageCursor cursor)
{
    return json::Json { { "uidValidity", cursor.uid_validity }, { "lastUid", cursor.last_uid } };
}

// The connection an earlier state's cursor was written for: "mailbox" (an integer) with
// "mailboxCreatedAt" (text) where the state kept it. None when "mailbox" is missing or not an
// integer, or "mailboxCreatedAt" is present but not text.
std::optional<ConnectionReference> cursor_connection(json::Json const& state)
{
    auto const mailbox = state.find("mailbox");
    if (mailbox == state.end() || !mailbox->is_number_integer())
        return std::nullopt;
    // An id no connection can have names none.
    auto constexpr highest_id = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    if (mailbox->is_number_unsigned() && mailbox->get<std::uint64_t>() > highest_id)
        return std::nullopt;
    ConnectionReference reference { mailbox->get<std::int64_t>(), std::nullopt };
    if (auto const created_at = state.find(created_at_key); created_at != state.end()) {
        if (!created_at->is_string())
            return std::nullopt;
        reference.created_at = created_at->get<std::string>();
    }
    return reference;
}

// Whether the state's cursor was written for this mailbox.
bool is_cursor_of(
    json::Json const& state, TriageMailbox const& mailbox, std::optional<std::string> const& stored_by_run_at)
{
    if (auto const address = state.find(address_key); address != state.end())
        return address->is_string() && text::ascii_lower(address->get<std::string>()) == text::ascii_lower(mailbox.address);
    auto const reference = cursor_connection(state);
    if (!reference || (!reference->created_at && !stored_by_run_at))
        return false;
    return is_connection_of(*reference, stored_by_run_at.value_or(""), mailbox.connection);
}

}

Result<TriageCursor> read_triage_cursor(json::Json const& value)
{
    TriageCursor cursor;
    json::Record record(value);
    record.field("uidValidity", cursor.uid_validity).field("lastUid", cursor.last_uid);
    TRY(record.read("struct Cursor"));
    return cursor;
}

bool names_mailbox_by_id_alone(json::Json const& state)
{
    if (!state.is_object() || state.contains(address_key))
        return false;
    auto const reference = cursor_connection(state);
    return reference && !reference->created_at;
}

bool same_server(InboxServer const& one, InboxServer const& other)
{
    return one.port == other.port && text::ascii_lower(one.host) == text::ascii_lower(other.host);
}

std::optional<SavedPlace> saved_place(
    json::Json const& state, TriageMailbox const& mailbox, std::optional<std::string> const& stored_by_run_at)
{
    if (!state.is_object())
        return std::nullopt;
    if (is_cursor_of(state, mailbox, stored_by_run_at))
        return place_in(state, server_key);
    auto const address = text::ascii_lower(mailbox.address);
    for (auto const& other : other_mailboxes(state)) {
        if (other.address == address)
            return other.place;
    }
    return std::nullopt;
}

bool is_read_from(SavedPlace const& place, TriageMailbox const& mailbox)
{
    return !place.server || same_server(*place.server, mailbox.server);
}

std::string other_server_text(InboxServer const& saved_from, TriageMailbox const& mailbox)
{
    return fmt::format("the saved place in the inbox was read from {}, not from this mailbox's server {}: reading the "
                       "last two days instead",
        server_place(saved_from.host, saved_from.port), server_place(mailbox.server.host, mailbox.server.port));
}

std::optional<TriageCursor> cursor_of_place(std::optional<SavedPlace> const& place, TriageMailbox const& mailbox)
{
    if (!place || !is_read_from(*place, mailbox))
        return std::nullopt;
    return place->cursor;
}

std::optional<TriageCursor> saved_cursor(
    json::Json const& state, TriageMailbox const& mailbox, std::optional<std::string> const& stored_by_run_at)
{
    return cursor_of_place(saved_place(state, mailbox, stored_by_run_at), mailbox);
}

std::vector<std::string> save_cursor(json::Json& state, TriageMailbox const& mailbox, TriageCursor cursor)
{
    if (!state.is_object())
        state = json::Json::object();
    auto const address = text::ascii_lower(mailbox.address);
    // The address read until now keeps its place for when it is read again, whatever was read
    // in between; an earlier state, which names no address, has none to keep.
    auto others = other_mailboxes(state);
    if (auto const previous = state.find(address_key); previous != state.end() && previous->is_string()) {
        if (auto const previous_place = place_in(state, server_key))
            others.insert(others.begin(), { text::ascii_lower(previous->get<std::string>()), *previous_place });
    }
    // Each address once, where it was read most recently, and never the one read now.
    std::set<std::string> seen { address };
    json::Json kept = json::Json::array();
    std::vector<std::string> dropped;
    for (auto const& other : others) {
        if (!seen.insert(other.address).second)
            continue;
        if (kept.size() == most_other_mailboxes) {
            dropped.push_back(other.address);
            continue;
        }
        json::Json entry { { "address", other.address }, { "cursor", cursor_json(other.place.cursor) } };
        if (other.place.server)
            entry["server"] = server_json(*other.place.server);
        kept.push_back(std::move(entry));
    }

    state["mailbox"] = mailbox.connection.id;
    state[address_key] = address;
    state[server_key] = server_json(mailbox.server);
    state.erase(created_at_key);
    state["cursor"] = cursor_json(cursor);
    if (kept.empty())
        state.erase(others_key);
    else
        state[others_key] = std::move(kept);
    return dropped;
}

std::string dropped_place_text(std::string_view address)
{
    return fmt::format("the saved place of {} in its inbox was dropped, as only the {} addresses read last keep theirs: "
                       "if it is read again, its last two days are read",
        address, most_other_mailboxes + 1);
}

}
