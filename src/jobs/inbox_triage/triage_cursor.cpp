#include "jobs/inbox_triage/triage_cursor.h"

#include <limits>

namespace welkinor {

Result<TriageCursor> read_triage_cursor(json::Json const& value)
{
    TriageCursor cursor;
    json::Record record(value);
    record.field("uidValidity", cursor.uid_validity).field("lastUid", cursor.last_uid);
    TRY(record.read("struct Cursor"));
    return cursor;
}

std::optional<ConnectionReference> cursor_mailbox(json::Json const& state)
{
    if (!state.is_object())
        return std::nullopt;
    auto const mailbox = state.find("mailbox");
    if (mailbox == state.end() || !mailbox->is_number_integer())
        return std::nullopt;
    // An id no connection can have names none.
    auto constexpr highest_id = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    if (mailbox->is_number_unsigned() && mailbox->get<std::uint64_t>() > highest_id)
        return std::nullopt;
    ConnectionReference reference { mailbox->get<std::int64_t>(), std::nullopt };
    if (auto const created_at = state.find("mailboxCreatedAt"); created_at != state.end()) {
        if (!created_at->is_string())
            return std::nullopt;
        reference.created_at = created_at->get<std::string>();
    }
    return reference;
}

std::optional<TriageCursor> saved_cursor(
    json::Json const& state, ConnectionIdentity const& mailbox, std::optional<std::string> const& stored_by_run_at)
{
    auto const reference = cursor_mailbox(state);
    if (!reference)
        return std::nullopt;
    if (!reference->created_at && !stored_by_run_at)
        return std::nullopt;
    if (!is_connection_of(*reference, stored_by_run_at.value_or(""), mailbox))
        return std::nullopt;
    auto const cursor = state.find("cursor");
    if (cursor == state.end())
        return std::nullopt;
    auto read = read_triage_cursor(*cursor);
    if (read.is_error())
        return std::nullopt;
    return read.value();
}

void save_cursor(json::Json& state, ConnectionIdentity const& mailbox, TriageCursor cursor)
{
    if (!state.is_object())
        state = json::Json::object();
    state["mailbox"] = mailbox.id;
    state["mailboxCreatedAt"] = mailbox.created_at;
    state["cursor"] = json::Json { { "uidValidity", cursor.uid_validity }, { "lastUid", cursor.last_uid } };
}

}
