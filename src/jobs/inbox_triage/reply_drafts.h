#pragma once

// Reply drafts for the mail that needs the person and expects an answer: written by the strong
// model, proposed to the approval queue, never twice for one mail, at most five per run.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "approvals/reply_keys.h"
#include "jobs/inbox_triage/triage_cursor.h"
#include "jobs/inbox_triage/triage_mail.h"
#include "jobs/job_runner.h"
#include "mail/mail_config.h"

namespace welkinor {

struct RunContext;

inline constexpr std::size_t most_replies_per_run = 5;
inline constexpr std::uint32_t drafting_token_limit = 700;

std::string drafting_system_text(std::string_view owner, std::string_view instructions);

ReplyKey reply_key(ReadMessage const& message, TriageCursor const& cursor, std::string_view mailbox_address);
// What the duplicate test is given of a mail whose reply would go to `recipient`: its key, made
// with what it says of itself (answered_mail), which is worked out once.
ReplyLookup reply_lookup(
    ReadMessage const& message, TriageCursor const& cursor, std::string_view mailbox_address, std::string recipient);

// What a mail says of itself, kept with every reply to it: the sender in lower case, the Date, the
// subject and the digest of its text.
AnsweredMail answered_mail(ReadMessage const& message);

// Where a reply goes: the Reply-To address, else the sender's; none when the mail must get no
// draft (no address, one that cannot be sent, a no-reply address, the owner's own, automatic mail).
std::optional<std::string> reply_address(ReadMessage const& message, std::string_view own_address);

// The reply address of a mail that is not automatic when no send would take it (not one plain
// address, or not sendable as written: a Unicode domain, say); none otherwise.
std::optional<std::string> unsendable_reply_address(ReadMessage const& message);
// The warn line for such a mail: "no reply drafted for the mail with UID {} (\"{subject}\"): its
// reply address {} cannot be sent to".
std::string unsendable_reply_text(ReadMessage const& message, std::string_view address);

// Proposes the replies and marks `drafted` and `waiting_replies`; returns how many were proposed in
// this run. A reply that may repeat one the person skipped, saw withdrawn or already had goes to
// the person whatever the trust level. Past the most a run proposes, the mails' replies are
// still looked up, so one that already has its reply is marked and counted.
boost::asio::awaitable<JobOutcome<std::size_t>> draft_replies(RunContext& context, std::vector<TriageEntry>& entries,
    TriageCursor cursor, Mailbox const& mailbox, std::string owner);

}
