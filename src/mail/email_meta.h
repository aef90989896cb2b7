#pragma once

// What a job stores with an email it proposes, so the approved mail goes out from the mailbox it
// was written for and in the right thread; and the one rule for which mailbox that is.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "data/connections.h"

namespace welkinor {

// What a mail says of itself, kept with every reply to it. A mail without a Message-ID is known to
// the inbox only by its UID, and a renumbered inbox (or another server) gives it a new one: this
// still finds the reply written for it. For a mail with one it is only shown (the answered mail's
// date tells two replies to one person with one subject apart).
struct AnsweredMail {
    // The sender's address with its ASCII letters in lower case; empty when the mail has none.
    std::string from;
    // Its Date as the message reader gives it; none when the mail has none.
    std::optional<std::string> date;
    std::string subject;
    // short_digest of its text as the message reader gives it: two mails of one sender with one
    // subject and one Date (a web form's, sent in the same second) still say different things.
    // Marks written before it was kept have none.
    std::optional<std::string> text_digest;

    bool operator==(AnsweredMail const&) const = default;
};

// Whether a mark kept with a reply names this mail: the same sender, Date and subject, and the
// same text where the mark kept its digest (a mark written before that matches on the other three).
bool names_mail(AnsweredMail const& kept, AnsweredMail const& mail);

// {"from","date","subject","textDigest"}, absent values as null.
json::Json answered_mail_json(AnsweredMail const& mail);

// How much of the answered mail's text a reply keeps to show: a few words.
inline constexpr std::size_t answered_mail_beginning_limit = 60;

// The first words (text::first_words) of a mail's text as the message reader gives it, within
// answered_mail_beginning_limit; none for a text without a word.
std::optional<std::string> answered_mail_beginning(std::string_view mail_text);

struct EmailMeta {
    std::optional<std::int64_t> connection_id;
    std::optional<std::string> in_reply_to;
    std::vector<std::string> references;
    // The mailbox connection's creation time; emails stored before it was kept have none.
    std::optional<std::string> connection_created_at;
    // For a reply to a mail; emails stored before it was kept, and reminders, have none.
    std::optional<AnsweredMail> answered_mail;
    // The first words of the answered mail's text (answered_mail_beginning), which the card shows
    // beside its date: two mails of one sender with one subject and one Date are told apart by
    // what they say. Kept beside the mark, not in it, so the reply's key stays the same. Replies
    // stored before it was kept, and to a mail without a word, have none.
    std::optional<std::string> answered_mail_beginning {};

    bool operator==(EmailMeta const&) const = default;
};

// What a waiting email says once the mailbox it was written for is gone.
inline constexpr std::string_view mailbox_removed_text = "The mailbox it was written for was removed.";

// Any fault (not JSON, a wrong type, a null `references`, a repeated key, text after the object)
// gives the empty EmailMeta: the mail then goes from the first mailbox, unthreaded.
EmailMeta read_email_meta(std::string_view meta_json);

// {"connectionId","connectionCreatedAt","inReplyTo","references"}, absent values as null, and
// "answeredMail" (answered_mail_json) and "answeredMailBeginning" each only when there is one.
json::Json email_meta_json(EmailMeta const& meta);

// Whether the mail connection may send the email stored at `written_at` with this meta. An email
// written for no mailbox in particular goes from the first one, whichever that is.
bool sends_from(EmailMeta const& meta, std::string_view written_at, ConnectionIdentity const& mailbox);

}
