#include "approvals/reply_keys.h"

#include <algorithm>
#include <charconv>
#include <iterator>

#include <fmt/format.h>

#include "approvals/approval.h"
#include "approvals/approval_mailbox.h"
#include "core/short_digest.h"
#include "core/text.h"

namespace welkinor {

namespace {

constexpr std::string_view uid_key_start = "reply:uid:";
// Every Message-ID is kept in angle brackets (normalise_message_id), so its key begins with this.
constexpr std::string_view message_id_key_start = "reply:<";
constexpr std::string_view connection_part = ":mailbox:";
constexpr std::string_view mark_part = ":mark:";
constexpr std::string_view address_part = ":address:";
constexpr std::size_t mark_digits = 16;

// "reply:uid:<UIDVALIDITY>:<UID>": the first form, and how every later form begins.
std::string original_uid_reply_key(InboxUid mail)
{
    return fmt::format("{}{}:{}", uid_key_start, mail.uid_validity, mail.uid);
}

// "reply:uid:<UIDVALIDITY>:<UID>:address:<address>": the form before the digest, which a removal
// still gives the earlier forms.
std::string address_reply_key(InboxUid mail, std::string_view mailbox_address)
{
    return fmt::format("{}{}{}", original_uid_reply_key(mail), address_part, text::ascii_lower(mailbox_address));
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

// ":mailbox:<id>:<created_at>".
bool is_connection_part(std::string_view rest)
{
    if (!rest.starts_with(connection_part))
        return false;
    rest.remove_prefix(connection_part.size());
    if (!take_number<std::uint64_t>(rest) || !rest.starts_with(':'))
        return false;
    return rest.size() > 1;
}

// ":mark:<sixteen lower-case hexadecimal digits>" at the start of `rest`.
bool starts_with_mark_part(std::string_view rest)
{
    if (!rest.starts_with(mark_part) || rest.size() < mark_part.size() + mark_digits)
        return false;
    auto const digits = rest.substr(mark_part.size(), mark_digits);
    return std::all_of(digits.begin(), digits.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// A key of a mail's place in any form this program wrote.
struct PlaceKey {
    InboxUid place;
    // The address forms': the mailbox the reply went out from. None for the earlier forms, which
    // name a connection instead.
    std::optional<std::string> address;
    // The key carries what the mail says of itself.
    bool marked { false };
};

// "reply:uid:<UIDVALIDITY>:<UID>" as written (no sign, no leading zero), then nothing, the
// connection part, the address part, or the mark part and the address part.
std::optional<PlaceKey> read_place_key(std::string_view stage_key)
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
    PlaceKey key { InboxUid { *uid_validity, *uid }, std::nullopt, false };
    if (!stage_key.starts_with(original_uid_reply_key(key.place)))
        return std::nullopt;
    if (rest.empty() || is_connection_part(rest))
        return key;
    if (starts_with_mark_part(rest)) {
        key.marked = true;
        rest.remove_prefix(mark_part.size() + mark_digits);
    }
    if (!rest.starts_with(address_part))
        return std::nullopt;
    key.address = std::string(rest.substr(address_part.size()));
    return key;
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

// The address a reply went out from, in lower case: the key's own for the address forms of a
// place's key, else that of the connection it was written for; none when that connection is
// gone. The connections are read once, under a look-up of their own, and only when a reply whose
// key names no address needs them.
class ReplyingAddresses {
public:
    explicit ReplyingAddresses(Guarded<Database>& db)
        : m_db(db)
    {
    }

    Result<std::optional<std::string>> of(Approval const& reply, std::optional<std::string> const& key_address)
    {
        if (key_address)
            return key_address;
        if (!m_connections)
            m_connections = TRY(m_db.with([](Database& db) { return query_connections(db); }));
        auto const from = sending_address(reply, *m_connections);
        if (!from)
            return std::optional<std::string>();
        return std::optional(text::ascii_lower(*from));
    }

private:
    Guarded<Database>& m_db;
    std::optional<std::vector<ConnectionRow>> m_connections;
};

// A real reply of the job under a key of a mail's place, with what its key says.
struct KeyedReply {
    Approval reply;
    PlaceKey key;
};

// The real replies among `approvals` whose keys name a place.
std::vector<KeyedReply> keyed_replies(std::vector<Approval> approvals)
{
    std::vector<KeyedReply> keyed;
    for (auto& approval : approvals) {
        if (approval.dry_run)
            continue;
        if (auto key = read_place_key(approval.stage_key.value_or("")))
            keyed.push_back({ std::move(approval), std::move(*key) });
    }
    return keyed;
}

bool has_subject_of(Approval const& reply, AnsweredMail const& mail)
{
    // As the drafts step stores it: on one line.
    return reply.subject == text::one_line(mail.subject);
}

// What one real reply stored at the mail's place, from the address `from` (none when its mailbox
// is gone), says of the mail.
ReplyStanding standing_at_place(KeyedReply const& stored, std::optional<std::string> const& from, ReplyLookup const& mail)
{
    auto const& [reply, key] = stored;
    auto const said = standing_of(reply);
    if (said == ReplyStanding::None || (from && *from != text::ascii_lower(mail.mailbox_address)))
        return ReplyStanding::None;
    // A key with the digest names its mail for certain.
    if (key.marked)
        return reply.stage_key == mail.key.stage_key ? said : ReplyStanding::None;
    // Written before keys carried the digest: another mail may have lain here (the address moved
    // to a server that numbers the same way), so the reply must have been written for this one.
    if (!reply.to_addr || text::ascii_lower(*reply.to_addr) != text::ascii_lower(mail.recipient))
        return ReplyStanding::None;
    auto const kept = read_email_meta(reply.meta_json).answered_mail;
    if (kept ? !names_mail(*kept, mail.mark) : !has_subject_of(reply, mail.mark))
        return ReplyStanding::None;
    if (!from)
        return ReplyStanding::AskThePerson;
    if (kept || said == ReplyStanding::Waiting)
        return said;
    // Nothing but the subject ties it to this mail: the person decides whether it was answered.
    return ReplyStanding::AskThePerson;
}

// How a mark without a Date ties a reply to the mail.
enum class UndatedMark {
    // Two mails without a Message-ID: another mail of the same sender, subject and text says the
    // same of itself, so a reply sent to one of them answers neither for certain.
    MayNameAnother,
    // One copy carries a Message-ID and the other none: the same mail delivered twice.
    NamesThisMail,
};

// What one real reply that kept the mark `kept`, from the address `from` (none when its mailbox
// is gone), says of a mail that only this mark can tie it to: one at another place, or one under
// the other form of key.
ReplyStanding standing_by_mark(Approval const& reply, AnsweredMail const& kept, std::optional<std::string> const& from,
    ReplyLookup const& mail, UndatedMark undated)
{
    auto const said = standing_of(reply);
    if (said == ReplyStanding::None || !from || *from != text::ascii_lower(mail.mailbox_address) || !names_mail(kept, mail.mark))
        return ReplyStanding::None;
    if (said == ReplyStanding::Written && !mail.mark.date && undated == UndatedMark::MayNameAnother)
        return ReplyStanding::AskThePerson;
    return said;
}

// What one real reply to the mail's recipient stored at another place says of the mail.
ReplyStanding standing_elsewhere(KeyedReply const& stored, std::optional<std::string> const& from, ReplyLookup const& mail)
{
    auto const& [reply, key] = stored;
    if (auto const kept = read_email_meta(reply.meta_json).answered_mail)
        return standing_by_mark(reply, *kept, from, mail, UndatedMark::MayNameAnother);
    if (standing_of(reply) == ReplyStanding::None || (from && *from != text::ascii_lower(mail.mailbox_address)))
        return ReplyStanding::None;
    // Written before replies kept what their mail says: under other numbers it may have answered
    // this very mail, but only if it has the mail's subject.
    bool const may_be = key.place.uid_validity != mail.key.place->uid_validity && has_subject_of(reply, mail.mark);
    return may_be ? ReplyStanding::AskThePerson : ReplyStanding::None;
}

// What one real reply under the other form of key than the mail's says of it: it answers the
// mail when its mark names it (the same mail delivered twice, once with a Message-ID and once
// without), Date or none, as a reply under the mail's own key would.
ReplyStanding standing_as_twin(Approval const& reply, std::optional<std::string> const& from, ReplyLookup const& mail)
{
    auto const kept = read_email_meta(reply.meta_json).answered_mail;
    return kept ? standing_by_mark(reply, *kept, from, mail, UndatedMark::NamesThisMail) : ReplyStanding::None;
}

// Weighs one reply's standing into what the replies say of the mail: the heaviest holds, and a
// reply that waits for the mail is kept, so that it is counted once however many mails it answers.
void weigh(RepliesToMail& found, Approval const& reply, ReplyStanding said)
{
    found.standing = std::max(found.standing, said);
    if (said == ReplyStanding::Waiting)
        found.waiting.push_back(reply.id);
}

// The job's real replies to the mail's recipient under keys that begin with `prefix`.
Result<std::vector<Approval>> real_replies_to_recipient(
    Guarded<Database>& db, std::string const& job, std::string_view prefix, ReplyLookup const& mail)
{
    auto replies = TRY(db.with(
        [&](Database& d) { return select_approvals_to_by_stage_key_prefix(d, job, prefix, mail.recipient); }));
    std::erase_if(replies, [](Approval const& reply) { return reply.dry_run; });
    return replies;
}

// What the job's real replies say of a mail without a Message-ID.
Result<RepliesToMail> place_standing(Guarded<Database>& db, std::string const& job, ReplyLookup const& mail)
{
    auto const place = *mail.key.place;
    auto const first_form = original_uid_reply_key(place);
    // At its place: the first form exactly, and every later form, which goes on with ":".
    auto at_place = keyed_replies(TRY(db.with([&](Database& d) { return select_approvals_by_stage_key(d, job, first_form); })));
    auto later_forms = keyed_replies(
        TRY(db.with([&](Database& d) { return select_approvals_by_stage_key_prefix(d, job, first_form + ":"); })));
    std::move(later_forms.begin(), later_forms.end(), std::back_inserter(at_place));
    auto const to_recipient = keyed_replies(TRY(real_replies_to_recipient(db, job, uid_key_start, mail)));
    auto const under_message_ids = TRY(real_replies_to_recipient(db, job, message_id_key_start, mail));

    ReplyingAddresses addresses(db);
    RepliesToMail found;
    for (auto const& stored : at_place) {
        if (stored.key.place == place)
            weigh(found, stored.reply, standing_at_place(stored, TRY(addresses.of(stored.reply, stored.key.address)), mail));
    }
    for (auto const& stored : to_recipient) {
        if (stored.key.place != place)
            weigh(found, stored.reply, standing_elsewhere(stored, TRY(addresses.of(stored.reply, stored.key.address)), mail));
    }
    for (auto const& reply : under_message_ids)
        weigh(found, reply, standing_as_twin(reply, TRY(addresses.of(reply, std::nullopt)), mail));
    return found;
}

// What the job's real replies say of a mail with a Message-ID: those under its key, and those to
// its recipient under the keys of mail without one that name it.
Result<RepliesToMail> message_id_standing(Guarded<Database>& db, std::string const& job, ReplyLookup const& mail)
{
    auto const own = TRY(db.with([&](Database& d) { return select_approvals_by_stage_key(d, job, mail.key.stage_key); }));
    auto const under_places = keyed_replies(TRY(real_replies_to_recipient(db, job, uid_key_start, mail)));

    ReplyingAddresses addresses(db);
    RepliesToMail found;
    for (auto const& reply : own) {
        if (!reply.dry_run)
            weigh(found, reply, standing_of(reply));
    }
    for (auto const& stored : under_places)
        weigh(found, stored.reply, standing_as_twin(stored.reply, TRY(addresses.of(stored.reply, stored.key.address)), mail));
    return found;
}

}

std::string uid_reply_key(InboxUid place, AnsweredMail const& mark, std::string_view mailbox_address)
{
    return fmt::format("{}{}{}{}{}", original_uid_reply_key(place), mark_part,
        short_digest(json::dump(answered_mail_json(mark))), address_part, text::ascii_lower(mailbox_address));
}

std::optional<InboxUid> earlier_uid_reply_key(std::string_view stage_key)
{
    auto const key = read_place_key(stage_key);
    if (!key || key->address)
        return std::nullopt;
    return key->place;
}

Result<RepliesToMail> reply_standing(Guarded<Database>& db, std::string_view job_id, ReplyLookup const& mail)
{
    std::string const job(job_id);
    if (mail.key.place)
        return place_standing(db, job, mail);
    return message_id_standing(db, job, mail);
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
        auto const key = address_reply_key(*mail, *address);
        TRY(db.execute("UPDATE approvals SET stage_key = ?2 WHERE id = ?1", approval.id, key));
        // A send already stored under the address key guards the mail as well: the removal must
        // not fail on the unique index for it.
        TRY(db.execute(
            "UPDATE OR IGNORE sent SET stage_key = ?3 WHERE approval_id = ?1 AND stage_key = ?2", approval.id, earlier, key));
    }
    return ok();
}

}
