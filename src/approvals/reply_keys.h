#pragma once

// How a job's reply to a mail without a Message-ID is keyed, so that one mail is answered once.
//
// Such a mail is named by where it lies: its inbox's UIDVALIDITY, its UID, and the mailbox's
// address. The address, not the connection row, names the inbox: a mailbox removed and added
// again is a new row but the same inbox, and a reply already sent from it must stay sent.
//
// The numbers change when the server renumbers the inbox (a new UIDVALIDITY) or the address moves
// to another server, so each reply also keeps what the mail says of itself (`AnsweredMail`), by
// which it is found wherever the mail lies now.
//
// Earlier versions keyed these replies by UIDVALIDITY and UID alone, then with the connection's id
// and creation time. A reply stored under those forms belongs to the address of the mailbox it
// was written for, which is known only while that connection exists; so removing a mailbox
// renames the earlier keys of its emails to the address form, inside the removal's transaction.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "data/connections.h"
#include "data/database.h"
#include "mail/email_meta.h"

namespace welkinor {

// A mail in an inbox, as IMAP names it.
struct InboxUid {
    std::uint32_t uid_validity { 0 };
    std::uint32_t uid { 0 };

    bool operator==(InboxUid const&) const = default;
};

// "reply:uid:<UIDVALIDITY>:<UID>:address:<mailbox address>", the address with its ASCII letters
// in lower case, as addresses are compared everywhere else. Never a Message-ID key, which starts
// "reply:<", nor one of the earlier forms.
std::string uid_reply_key(InboxUid mail, std::string_view mailbox_address);

// The mail an earlier form of the key names: "reply:uid:<UIDVALIDITY>:<UID>" or
// "reply:uid:<UIDVALIDITY>:<UID>:mailbox:<id>:<created_at>". None for any other key.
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

// What keeps one mail from being answered twice by this job.
struct ReplyKey {
    // The approval's stage key: "reply:<Message-ID>", or for a mail without one the key of its
    // place in the mailbox's inbox (uid_reply_key). A UID names a mail only in its own inbox, and
    // another mailbox can report the same UIDVALIDITY.
    std::string stage_key;
    // For a mail without a Message-ID, that place: replies stored under the earlier forms of its
    // key are found by it.
    std::optional<InboxUid> place;

    bool operator==(ReplyKey const&) const = default;
};

// What the duplicate test is given of one mail and of the reply a job would write to it.
struct ReplyLookup {
    ReplyKey key;
    // For a mail without a Message-ID: what it says of itself.
    std::optional<AnsweredMail> mark;
    // Where the reply goes, and the address of the mailbox it goes out from.
    std::string recipient;
    std::string mailbox_address;
};

// On a locked database: the standing of the job's replies to one mail. A mail with a Message-ID
// is found by its key alone. One without is found by its key, by the earlier forms of its key
// (those written for a connected mailbox with this address, letter case aside, or for one that is
// gone), and, wherever its inbox has since numbered it, by what it says of itself; a reply from
// this address to this recipient under another UIDVALIDITY that was written before replies kept
// that (so could have answered it) is a doubt for the person.
Result<ReplyStanding> reply_standing(Database& db, std::string_view job_id, ReplyLookup const& mail);

// On a database locked inside the removal's transaction: every email written for the removed
// mailbox that is stored under an earlier form of the key, and its row in `sent`, takes the
// address form, so that the mailbox added again finds it and the send guard still holds.
Result<void> rename_earlier_reply_keys(Database& db, ConnectionRow const& removed);

}
