#include "jobs/inbox_triage/triage_cursor.h"

namespace welkinor {

Result<TriageCursor> read_triage_cursor(json::Json const& value)
{
    TriageCursor cursor;
    json::Record record(value);
    record.field("uidValidity", cursor.uid_validity).field("lastUid", cursor.last_uid);
    TRY(record.read("struct Cursor"));
    return cursor;
}

std::optional<TriageCursor> saved_cursor(json::Json const& state, std::int64_t mailbox_id)
{
    if (!state.is_object())
        return std::nullopt;
    auto const mailbox = state.find("mailbox");
    if (mailbox == state.end() || !mailbox->is_number_integer())
        return std::nullopt;
    bool const same = mailbox->is_number_unsigned()
        ? mailbox_id >= 0 && mailbox->get<std::uint64_t>() == static_cast<std::uint64_t>(mailbox_id)
        : mailbox->get<std::int64_t>() == mailbox_id;
    if (!same)
        return std::nullopt;
    auto const cursor = state.find("cursor");
    if (cursor == state.end())
        return std::nullopt;
    auto read = read_triage_cursor(*cursor);
    if (read.is_error())
        return std::nullopt;
    return read.value();
}

void save_cursor(json::Json& state, std::int64_t mailbox_id, TriageCursor cursor)
{
    if (!state.is_object())
        state = json::Json::object();
    state["mailbox"] = mailbox_id;
    state["cursor"] = json::Json { { "uidValidity", cursor.uid_validity }, { "lastUid", cursor.last_uid } };
}

}
