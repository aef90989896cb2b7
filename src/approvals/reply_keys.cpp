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
constexpr std::string_view address_part = ":address:";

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

// What one real reply says of drafting its mail again.
ReplyStanding standing_of(Approval const& reply)
{
    if (reply.status == approval_pending)
        return ReplyStanding::Waiting;
    if (reply.status == approval_sending || reply.status == approval_sent)
        return ReplyStanding::Written;
    // Declined, or withdrawn with its mailbox, which the person was told is never sent unasked.
    if (reply.status == approval_rejected || withdrawn_reason(reply))
        return ReplyStanding::AskThePerson;
    // Expired without an answer: nobody decided anything.
    return ReplyStanding::None;
}

// "reply:uid:<UIDVALIDITY>:<UID>" as written (no sign, no leading zero) at the start of the key,
// and what follows it.
std::optional<std::pair<InboxUid, std::string_view>> split_uid_reply_key(std::string_view stage_key)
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
    auto const original = original_uid_reply_key(mail);
    if (!stage_key.starts_with(original))
        return std::nullopt;
    return std::pair { mail, stage_key.substr(original.size()) };
}

// The address of the mailbox a reply keyed by its mail's place went out from, in lower case: the
// key's own for the address form, else that of the connection it was written for; none when that
// connection is gone.
std::optional<std::string> replying_address(
    Approval const& reply, std::string_view rest, std::vector<ConnectionRow> const& connections)
{
    if (rest.starts_with(address_part))
        return std::string(rest.substr(address_part.size()));
    auto const from = sending_address(reply, connections);
    if (!from)
        return std::nullopt;
    return text::ascii_lower(*from);
}

// What the real replies stored under an earlier form of the mail's own key say: those written for
// a connected mailbox count for its address alone; one whose mailbox is gone can be told apart
// from no other.
Result<ReplyStanding> earlier_standing(Database& db, std::string_view job_id, InboxUid mail, std::string_view own_address,
    std::vector<ConnectionRow> const& connections)
{
    auto const candidates = TRY(select_approvals_by_stage_key_prefix(db, std::string(job_id), original_uid_reply_key(mail)));
    auto standing = ReplyStanding::None;
    for (auto const& reply : candidates) {
        if (reply.dry_run || earlier_uid_reply_key(reply.stage_key.value_or("")) != mail)
            continue;
        auto const said = standing_of(reply);
        if (said == ReplyStanding::None)
            continue;
        auto const from = sending_address(reply, connections);
        if (!from)
            standing = std::max(standing, ReplyStanding::AskThePerson);
        else if (text::ascii_lower(*from) == own_address)
            standing = std::max(standing, said);
    }
    return standing;
}

// What the real replies from this address to this recipient that are keyed by another place say
// of the mail: one that kept what its mail says of itself counts when that is this mail's; one
// written before replies kept it, under another UIDVALIDITY, may have answered this very mail.
Result<ReplyStanding> elsewhere_standing(Database& db, std::string_view job_id, ReplyLookup const& mail,
    std::string_view own_address, std::vector<ConnectionRow> const& connections)
{
    auto const candidates = TRY(
        select_approvals_to_by_stage_key_prefix(db, std::string(job_id), uid_key_start, mail.recipient));
    auto standing = ReplyStanding::None;
    for (auto const& reply : candidates) {
        // The split's rest views the key: it must outlive the split.
        auto const stage_key = reply.stage_key.value_or("");
        auto const split = split_uid_reply_key(stage_key);
        if (reply.dry_run || !split || split->first == *mail.key.place)
            continue;
        auto said = standing_of(reply);
        if (said == ReplyStanding::None)
            continue;
        auto const from = replying_address(reply, split->second, connections);
        if (from && *from != own_address)
            continue;
        auto const answered = read_email_meta(reply.meta_json).answered_mail;
        if (!answered) {
            if (split->first.uid_validity != mail.key.place->uid_validity)
                standing = std::max(standing, ReplyStanding::AskThePerson);
            continue;
        }
        if (!from || answered != mail.mark)
            continue;
        // Without a Date, another mail of the same sender and subject says the same of itself:
        // a reply sent to one of them answers none for certain.
        if (said == ReplyStanding::Written && !mail.mark->date)
            said = ReplyStanding::AskThePerson;
        standing = std::max(standing, said);
    }
    return standing;
}

}

std::string uid_reply_key(InboxUid mail, std::string_view mailbox_address)
{
    return fmt::format("{}{}{}", original_uid_reply_key(mail), address_part, text::ascii_lower(mailbox_address));
}

std::optional<InboxUid> earlier_uid_reply_key(std::string_view stage_key)
{
    auto const split = split_uid_reply_key(stage_key);
    if (!split || !is_connection_part_or_nothing(split->second))
        return std::nullopt;
    return split->first;
}

Result<ReplyStanding> reply_standing(Database& db, std::string_view job_id, ReplyLookup const& mail)
{
    auto standing = ReplyStanding::None;
    for (auto const& reply : TRY(select_approvals_by_stage_key(db, std::string(job_id), mail.key.stage_key))) {
        if (!reply.dry_run)
            standing = std::max(standing, standing_of(reply));
    }
    if (!mail.key.place)
        return standing;
    auto const connections = TRY(query_connections(db));
    auto const own_address = text::ascii_lower(mail.mailbox_address);
    standing = std::max(standing, TRY(earlier_standing(db, job_id, *mail.key.place, own_address, connections)));
    return std::max(standing, TRY(elsewhere_standing(db, job_id, mail, own_address, connections)));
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
