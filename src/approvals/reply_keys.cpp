#include "approvals/reply_keys.h"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include "approvals/approval.h"
#include "approvals/approval_mailbox.h"
#include "core/text.h"

namespace welkinor {

namespace {

constexpr std::string_view uid_key_start = "reply:uid:";
constexpr std::string_view connection_part = ":mailbox:";

// "reply:uid:<UIDVALIDITY>:<UID>": the first form, and how every later form begins.
std::string original_uid_reply_key(InboxUid mail)
{
    return fmt::format("{}{}:{}", uid_key_start, mail.uid_validity, mail.uid);
}

// A decimal number at the start of `text`, which then moves past it.
template<typename Number>
std::optional<Number> take_number(std::string_view& text)
{
    Number value {};
    auto const [end, fault] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (fault != std::errc())
        return std::nullopt;
    text.remove_prefix(static_cast<std::size_t>(end - text.data()));
    return value;
}

// ":mailbox:<id>:<created_at>", or nothing at all.
bool is_connection_part_or_nothing(std::string_view rest)
{
    if (rest.empty())
        return true;
    if (!rest.starts_with(connection_part))
        return false;
    rest.remove_prefix(connection_part.size());
    if (!take_number<std::uint64_t>(rest) || !rest.starts_with(':'))
        return false;
    return rest.size() > 1;
}

bool counts_as_written(Approval const& approval)
{
    return approval.status == approval_pending || approval.status == approval_sending || approval.status == approval_sent;
}

// What the real replies stored under an earlier form of the mail's key say: those written for a
// connected mailbox count for its address alone; one whose mailbox is gone can be told apart
// from no other.
Result<ReplyStanding> earlier_standing(Database& db, std::string_view job_id, InboxUid mail, std::string_view mailbox_address)
{
    auto const candidates = TRY(select_approvals_by_stage_key_prefix(db, std::string(job_id), original_uid_reply_key(mail)));
    if (candidates.empty())
        return ReplyStanding::None;
    auto const connections = TRY(query_connections(db));
    auto const key = uid_reply_key(mail, mailbox_address);
    auto standing = ReplyStanding::None;
    for (auto const& approval : candidates) {
        if (approval.dry_run || earlier_uid_reply_key(approval.stage_key.value_or("")) != mail)
            continue;
        bool const written = counts_as_written(approval);
        if (!written && approval.status != approval_rejected)
            continue;
        // The mailbox it was written for, by the one rule for that.
        auto const from = sending_address(approval, connections);
        if (!from)
            standing = ReplyStanding::AskThePerson;
        else if (uid_reply_key(mail, *from) != key)
            continue;
        else if (written)
            return ReplyStanding::Written;
        else
            standing = ReplyStanding::AskThePerson;
    }
    return standing;
}

// Whether a real reply of the job under exactly this key has the status.
Result<bool> reply_with_status(Database& db, char const* sql, std::string_view job_id, std::string_view stage_key)
{
    auto statement = TRY(db.prepare(sql));
    TRY(statement.bind_all(job_id, stage_key));
    TRY(statement.step());
    return TRY(statement.i64(0)) != 0;
}
}

std::string uid_reply_key(InboxUid mail, std::string_view mailbox_address)
{
    return fmt::format("{}:address:{}", original_uid_reply_key(mail), text::ascii_lower(mailbox_address));
}

std::optional<InboxUid> earlier_uid_reply_key(std::string_view stage_key)
{
    if (!stage_key.starts_with(uid_key_start))
        return std::nullopt;
    auto rest = stage_key.substr(uid_key_start.size());
    auto const uid_validity = take_number<std::uint32_t>(rest);
    if (!uid_validity || !rest.starts_with(':'))
        return std::nullopt;
    rest.remove_prefix(1);
    auto const uid = take_number<std::uint32_t>(rest);
    if (!uid)
        return std::nullopt;
    InboxUid const mail { *uid_validity, *uid };
    // Exactly as it was written: no sign, no leading zero.
    auto const original = original_uid_reply_key(mail);
    if (!stage_key.starts_with(original) || !is_connection_part_or_nothing(stage_key.substr(original.size())))
        return std::nullopt;
    return mail;
}

Result<ReplyStanding> reply_standing(Database& db, std::string_view job_id, std::string_view stage_key,
    std::optional<InboxUid> place, std::string_view mailbox_address)
{
    // The duplicate test: a real reply under the mail's own key waits, is being sent or was sent.
    auto const written = TRY(reply_with_status(db,
        "SELECT EXISTS(SELECT 1 FROM approvals WHERE job_id = ?1 AND stage_key = ?2 AND dry_run = 0\n"
        "                           AND status IN ('pending','sending','sent'))",
        job_id, stage_key));
    if (written)
        return ReplyStanding::Written;
    auto earlier = ReplyStanding::None;
    if (place)
        earlier = TRY(earlier_standing(db, job_id, *place, mailbox_address));
    if (earlier == ReplyStanding::Written)
        return earlier;
    auto const skipped = TRY(reply_with_status(db,
        "SELECT EXISTS(SELECT 1 FROM approvals WHERE job_id = ?1 AND stage_key = ?2 AND dry_run = 0 "
        "AND status = 'rejected')",
        job_id, stage_key));
    return skipped ? ReplyStanding::AskThePerson : earlier;
}

Result<void> rename_earlier_reply_keys(Database& db, ConnectionRow const& removed)
{
    auto const address = mailbox_address(removed);
    if (!address)
        return ok();
    auto const mailbox = identity_of(removed);
    auto const candidates = TRY(select_approvals_by_stage_key_prefix(db, std::nullopt, uid_key_start));
    for (auto const& approval : candidates) {
        auto const earlier = approval.stage_key.value_or("");
        auto const mail = earlier_uid_reply_key(earlier);
        if (!mail || !written_for(approval, mailbox))
            continue;
        auto const key = uid_reply_key(*mail, *address);
        TRY(db.execute("UPDATE approvals SET stage_key = ?2 WHERE id = ?1", approval.id, key));
        // A send already stored under the address key guards the mail as well: the removal must
        // not fail on the unique index for it.
        TRY(db.execute(
            "UPDATE OR IGNORE sent SET stage_key = ?3 WHERE approval_id = ?1 AND stage_key = ?2", approval.id, earlier, key));
    }
    return ok();
}

}
