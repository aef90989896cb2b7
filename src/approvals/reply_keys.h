#pragma once

// How a job's reply to a mail without a Message-ID is keyed, so that one mail is answered once.
//
// Such a mail is named by where it lies: its inbox's UIDVALIDITY, its UID, and the mailbox's
// address. The address, not the connection row, names the inbox: a mailbox removed and added
// again is a new row but the same inbox, and a reply already sent from it must stay sent.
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
enum class ReplyStanding : unsigned char {
    // No real reply: a new draft goes as the job's trust level sends it.
    None,
    // A reply waits, is being sent or was sent: the mail gets no second.
    Written,
    // The person skipped a reply to it, or one is stored under an earlier form of its key for a
    // mailbox that is gone, so it may have answered this very mail: a new draft waits for the
    // person whatever the trust level, since the person may already have declined or answered it.
    AskThePerson,
};

// On a locked database: the standing of the job's replies to one mail, by its stage key and, for
// a mail without a Message-ID (`place`), also by the earlier forms of its key written for a
// connected mailbox with this address (letter case ignored) or for one that is gone.
Result<ReplyStanding> reply_standing(Database& db, std::string_view job_id, std::string_view stage_key,
    std::optional<InboxUid> place, std::string_view mailbox_address);

// On a database locked inside the removal's transaction: every email written for the removed
// mailbox that is stored under an earlier form of the key, and its row in `sent`, takes the
// address form, so that the mailbox added again finds it and the send guard still holds.
Result<void> rename_earlier_reply_keys(Database& db, ConnectionRow const& removed);

}
