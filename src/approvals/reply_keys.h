#pragma once

// How a job's reply to a mail is keyed and found again, so that one mail is answered once and no
// new mail is taken for one already answered.
//
// A mail with a Message-ID is named by it. One without is named by where it lies: its inbox's
// UIDVALIDITY, its UID and the mailbox's address. The address, not the connection row, names the
// inbox: a mailbox removed and added again is a new row but the same inbox, and a reply already
// sent from it must stay sent. A place names a mail only while the inbox keeps its numbers, and
// when the address moves to another server that reports the same UIDVALIDITY another mail can
// take it. So the key also carries a digest of what the mail says of itself (`AnsweredMail`),
// which every reply keeps too: two mails that met at one place have two keys, the send guard (at
// most one send per job and key) holds for each, and a mail the inbox has since renumbered still
// finds its reply by what it says.
//
// Earlier versions keyed these replies by UIDVALIDITY and UID alone, then with the connection's id
// and creation time, then with the address but no digest. A reply stored under the first two
// belongs to the address of the mailbox it was written for, which is known only while that
// connection exists; so removing a mailbox renames those keys to the address form, inside the
// removal's transaction.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "data/connections.h"
#include "data/database.h"
#include "data/guarded.h"
#include "mail/email_meta.h"

namespace welkinor {

// A mail in an inbox, as IMAP names it.
struct InboxUid {
    std::uint32_t uid_validity { 0 };
    std::uint32_t uid { 0 };

    bool operator==(InboxUid const&) const = default;
};

// "reply:uid:<UIDVALIDITY>:<UID>:mark:<digest>:address:<mailbox address>": the digest is
// short_digest of the mark's JSON (answered_mail_json), sixteen lower-case hexadecimal digits; the
// address has its ASCII letters in lower case, as addresses are compared everywhere else. Never a
// Message-ID key, which starts "reply:<", nor one of the earlier forms.
std::string uid_reply_key(InboxUid place, AnsweredMail const& mark, std::string_view mailbox_address);

// The mail an earlier form of the key names, of those a removal renames:
// "reply:uid:<UIDVALIDITY>:<UID>" or "reply:uid:<UIDVALIDITY>:<UID>:mailbox:<id>:<created_at>".
// None for any other key, the address forms with and without the digest among them.
std::optional<InboxUid> earlier_uid_reply_key(std::string_view stage_key);

// What a job's stored replies to one mail say about drafting it again; dry runs never count.
// Ordered by weight: where replies say several things, the heaviest holds.
enum class ReplyStanding : unsigned char {
    // No real reply: a new draft goes as the job's trust level sends it.
    None,
    // The person skipped a reply to it or saw one withdrawn with its mailbox, or a reply may have
    // answered it but cannot be told apart from one to another mail: a new draft waits for the
    // person whatever the trust level, since the person may already have declined or answered it.
    AskThePerson,
    // A reply is being sent or was sent: the mail gets no second.
    Written,
    // A reply waits for the person: the mail gets no second, and it still waits.
    Waiting,
};

// What the job's stored replies to one mail say of it.
struct RepliesToMail {
    ReplyStanding standing { ReplyStanding::None };
    // The replies that answer it and wait for the person, by approval id. One reply can answer two
    // mails of a run (one mail delivered twice), so what waits is counted by these, not by mails.
    std::vector<std::int64_t> waiting;

    bool operator==(RepliesToMail const&) const = default;
};

// What keeps one mail from being answered twice by this job.
struct ReplyKey {
    // The approval's stage key: "reply:<Message-ID>", or for a mail without one the key of its
    // place in the mailbox's inbox and of what it says (uid_reply_key). A UID names a mail only in
    // its own inbox, and another mailbox can report the same UIDVALIDITY.
    std::string stage_key;
    // For a mail without a Message-ID, that place: replies stored under the other forms of its
    // key are found by it.
    std::optional<InboxUid> place;

    bool operator==(ReplyKey const&) const = default;
};

// What the duplicate test is given of one mail and of the reply a job would write to it.
struct ReplyLookup {
    ReplyKey key;
    // What the mail says of itself; a mail with a Message-ID is found by its key alone.
    AnsweredMail mark;
    // Where the reply goes, and the address of the mailbox it goes out from.
    std::string recipient;
    std::string mailbox_address;
};

// The standing of the job's replies to one mail, each look-up under the database lock of its own
// (nothing here needs them to agree as one transaction: the draft is proposed later anyway).
//
// Mail servers and forwarders sometimes deliver one mail twice, and a copy may lose its
// Message-ID on the way. So a mail with a Message-ID is found by its key and, to this recipient,
// under the keys of mail without one by what it says of itself; one without is found at its place
// in the inbox and, wherever the inbox has since numbered it or under a Message-ID's key, by what
// it says of itself. A reply counts only when it was written from this address:
// - under its own key: always;
// - at its place under a key without the digest (an earlier version's, or one renamed by a
//   removal): when it went to this mail's recipient and either kept a mark that names this mail,
//   or kept none and has this mail's subject. An unmarked one still waiting means no second
//   draft; any other makes the redraft wait for the person, since another mail may have lain
//   there. One whose mailbox is gone, so whose address cannot be told, makes it wait too;
// - at another place, to this recipient: when its mark names this mail (one sent to an undated
//   mail makes the redraft wait: another mail of the sender with the same subject and text says
//   the same of itself); or, kept without a mark under another UIDVALIDITY, when it has this
//   mail's subject: it may have answered this very mail before the inbox was renumbered;
// - under the other form of key (a Message-ID's for a mail without one, a place's for a mail with
//   one), to this recipient: when its mark names this mail, Date or none, as under its own key:
//   the copy that carries a Message-ID and the one that lost it are one mail. One kept without a
//   mark never counts there: its subject alone cannot tie a mail with a Message-ID to another.
// A mail with a Message-ID is never found under another Message-ID's key.
Result<RepliesToMail> reply_standing(Guarded<Database>& db, std::string_view job_id, ReplyLookup const& mail);

// On a database locked inside the removal's transaction: every email written for the removed
// mailbox that is stored under an earlier form of the key, and its row in `sent`, takes the
// address form without the digest ("reply:uid:<UIDVALIDITY>:<UID>:address:<address>"), so that
// the mailbox added again finds it and the send guard still holds.
Result<void> rename_earlier_reply_keys(Database& db, ConnectionRow const& removed);

}
