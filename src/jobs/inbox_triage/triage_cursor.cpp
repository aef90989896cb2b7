#include "jobs/inbox_triage/triage_cursor.h"

#include <limits>

#include "core/text.h"

namespace welkinor {

namespace {

constexpr char const* address_key = "mailboxAddress";
constexpr char const* created_at_key = "mailboxCreatedAt";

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

InboxNumbering numbering_since(std::optional<TriageCursor> const& saved, TriageCursor const& read)
{
    return saved && saved->uid_validity != read.uid_validity ? InboxNumbering::Renumbered : InboxNumbering::Kept;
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
    if (!state.is_object() || !is_cursor_of(state, mailbox, stored_by_run_at))
        return std::nullopt;
    auto const cursor = state.find("cursor");
    if (cursor == state.end())
        return std::nullopt;
    auto read = read_triage_cursor(*cursor);
    if (read.is_error())
        return std::nullopt;
    return read.value();
}

void save_cursor(json::Json& state, TriageMailbox const& mailbox, TriageCursor cursor)
{
    if (!state.is_object())
        state = json::Json::object();
    state["mailbox"] = mailbox.connection.id;
    state[address_key] = text::ascii_lower(mailbox.address);
    state.erase(created_at_key);
    state["cursor"] = json::Json { { "uidValidity", cursor.uid_validity }, { "lastUid", cursor.last_uid } };
}

}
