#pragma once

// Reading the new mail of the inbox in one block of IMAP commands under one deadline: EXAMINE
// (read-only), UID SEARCH from the cursor or over the last two days, the sizes, then the bodies
// with BODY.PEEK so that no message gains \Seen.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/time.h"
#include "jobs/inbox_triage/triage_cursor.h"
#include "mail/imap_session.h"
#include "mail/mail_error.h"
#include "mail/message_reader.h"

namespace welkinor {

inline constexpr std::size_t most_mails_per_run = 60;
// A mail of exactly this size is still fetched whole.
inline constexpr std::uint32_t whole_fetch_limit = 5242880;
inline constexpr std::chrono::seconds first_run_window { 172800 };
inline constexpr char const* reading_phase = "reading new mail";

struct FetchedMessage {
    std::uint32_t uid { 0 };
    std::string bytes;
    // As the server reported it; 0 when it reported none.
    std::uint32_t size { 0 };
    FetchedPart part { FetchedPart::Whole };
};

struct NewMail {
    // What the saved state holds after this run.
    TriageCursor cursor;
    // Ascending UID order, at most `most_mails_per_run`.
    std::vector<FetchedMessage> messages;
    // Answers the server sent without their UID or their section, for the run's log.
    std::vector<std::string> warnings;
};

// "SINCE 09-Dec-2025": the UTC date of `now` minus the first-run window.
std::string since_search(time::Instant now);

// The block's steps on a signed-in session, without a deadline of their own.
boost::asio::awaitable<MailResult<NewMail>> read_new_mail(
    ImapSession& session, std::optional<TriageCursor> cursor, time::Instant now);

// The block under one deadline that starts now; past it, the timeout of `reading_phase`.
boost::asio::awaitable<MailResult<NewMail>> read_new_mail_in_time(ImapSession& session,
    std::optional<TriageCursor> cursor, time::Instant now, std::chrono::steady_clock::duration limit);

}
