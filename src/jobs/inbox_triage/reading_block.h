#pragma once

// Reading the new mail of the inbox in one block of IMAP commands under one deadline: EXAMINE
// (read-only), UID SEARCH from the cursor or over the last two days, the sizes, then the bodies
// with BODY.PEEK so that no message gains \Seen.
//
// Bodies are read in ascending UID order until a byte budget or the last quarter of the block's
// time is reached, so a run on a slow link or over large mail still ends in time with what it
// read, and the cursor moves over exactly that; the rest waits for the next run.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/time.h"
#include "jobs/inbox_triage/triage_cursor.h"
#include "jobs/inbox_triage/triage_digest.h"
#include "mail/imap_session.h"
#include "mail/mail_error.h"
#include "mail/message_reader.h"

namespace welkinor {

inline constexpr std::size_t most_mails_per_run = 60;
// A mail of exactly this size is still fetched whole.
inline constexpr std::uint32_t whole_fetch_limit = 5242880;
// The bodies one run holds at most: five mails of the largest size still fetched whole.
inline constexpr std::uint64_t default_reading_budget = 5 * std::uint64_t { whole_fetch_limit };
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
    // Ascending UID order, at most `most_mails_per_run`, none above the cursor.
    std::vector<FetchedMessage> messages;
    // New mail found but left for the next run: beyond the most a run reads, over the byte
    // budget, or past the reading time.
    MoreWaiting more { MoreWaiting::No };
    // Mail the server did not give when asked twice, named by UID and subject, for the run's log.
    std::vector<std::string> warnings;
    // What the run's log should say of how the reading chose its mail.
    std::vector<std::string> notes;
};

// Where the reading of bodies stops: the bytes held, and the time after which no further body
// is waited for (the first is always read or given up, so every run moves on).
struct ReadingBudget {
    std::uint64_t bytes { default_reading_budget };
    std::chrono::steady_clock::time_point stop_at { std::chrono::steady_clock::time_point::max() };
};

// "SINCE 09-Dec-2025": the UTC date of `now` minus the first-run window.
std::string since_search(time::Instant now);

// The block's steps on a signed-in session, without a deadline of their own.
boost::asio::awaitable<MailResult<NewMail>> read_new_mail(
    ImapSession& session, std::optional<TriageCursor> cursor, time::Instant now, ReadingBudget budget = {});

// The block under one deadline that starts now; past it, the timeout of `reading_phase`. Bodies
// are read until `budget_bytes` or the deadline's last quarter.
boost::asio::awaitable<MailResult<NewMail>> read_new_mail_in_time(ImapSession& session,
    std::optional<TriageCursor> cursor, time::Instant now, std::chrono::steady_clock::duration limit,
    std::uint64_t budget_bytes = default_reading_budget);

}
