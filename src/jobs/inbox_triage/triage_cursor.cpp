#include "jobs/inbox_triage/triage_cursor.h"

#include <limits>
#include <set>
#include <vector>

#include "core/text.h"

namespace welkinor {

namespace {

constexpr char const* address_key = "mailboxAddress";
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

// An entry of "otherMailboxes": {"address", "cursor"}, the address in lower case.
struct OtherMailbox {
    std::string address;
    TriageCursor cursor;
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
        auto const cursor = entry.find("cursor");
        if (address == entry.end() || !address->is_string() || cursor == entry.end())
            continue;
        if (auto const read = cursor_in(*cursor))
            others.push_back({ text::ascii_lower(address->get<std::string>()), *read });
    }
    return others;
}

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

std::optional<TriageCursor> saved_cursor(
    json::Json const& state, TriageMailbox const& mailbox, std::optional<std::string> const& stored_by_run_at)
{
    if (!state.is_object())
        return std::nullopt;
    if (is_cursor_of(state, mailbox, stored_by_run_at)) {
        auto const cursor = state.find("cursor");
        return cursor == state.end() ? std::nullopt : cursor_in(*cursor);
    }
    auto const address = text::ascii_lower(mailbox.address);
    for (auto const& other : other_mailboxes(state)) {
        if (other.address == address)
            return other.cursor;
    }
    return std::nullopt;
}

void save_cursor(json::Json& state, TriageMailbox const& mailbox, TriageCursor cursor)
{
    if (!state.is_object())
        state = json::Json::object();
    auto const address = text::ascii_lower(mailbox.address);
    // The address read until now keeps its place for when it is read again, whatever was read
    // in between; an earlier state, which names no address, has none to keep.
    auto others = other_mailboxes(state);
    if (auto const previous = state.find(address_key); previous != state.end() && previous->is_string()) {
        auto const previous_cursor = state.contains("cursor") ? cursor_in(state["cursor"]) : std::nullopt;
        if (previous_cursor)
            others.insert(others.begin(), { text::ascii_lower(previous->get<std::string>()), *previous_cursor });
    }
    // Each address once, where it was read most recently, and never the one read now.
    std::set<std::string> seen { address };
    json::Json kept = json::Json::array();
    for (auto const& other : others) {
        if (kept.size() < most_other_mailboxes && seen.insert(other.address).second)
            kept.push_back(json::Json { { "address", other.address }, { "cursor", cursor_json(other.cursor) } });
    }

    state["mailbox"] = mailbox.connection.id;
    state[address_key] = address;
    state.erase(created_at_key);
    state["cursor"] = cursor_json(cursor);
    if (kept.empty())
        state.erase(others_key);
    else
        state[others_key] = std::move(kept);
}

}
