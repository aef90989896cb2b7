#pragma once

// Tidying: when the person switched the job's tidy option on, the automated mail the rules
// recognised moves out of the inbox into Welkinor/Handled over a session of its own. Security
// mail and mail from people always stay.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "jobs/inbox_triage/triage_cursor.h"
#include "jobs/inbox_triage/triage_mail.h"
#include "mail/imap_connect.h"
#include "mail/mail_config.h"

namespace welkinor {

struct RunContext;

inline constexpr char const* moving_phase = "moving mail";
inline constexpr std::string_view cannot_move_safely_text = "Your mail server cannot move mail safely (it supports "
                                                           "neither MOVE nor UIDPLUS), so Welkinor leaves it where it is.";
inline constexpr std::string_view renumbered_inbox_text
    = "The inbox was renumbered since it was read (its UIDVALIDITY changed), so Welkinor leaves the mail where it is.";

struct TidyLimits {
    // The moving commands together, from CAPABILITY to the last one.
    std::chrono::steady_clock::duration moving = std::chrono::seconds(60);
    ImapConnectOptions connect;
};

// Whether the job's tidy option is on: its setting holds exactly "1".
bool tidy_option_on(RunContext const& context);

// The UIDs tidying moves: handled receipts, newsletters and notifications that headers or the
// sender showed to be automated, in the run's order.
std::vector<std::uint32_t> mail_to_move(std::vector<TriageEntry> const& entries);

// Moves the mail (real runs) and returns the digest's tidy note; never fails the run. The inbox
// must still have the UIDVALIDITY the mail was read under, or nothing moves.
boost::asio::awaitable<std::optional<std::string>> tidy_mail(RunContext& context,
    std::vector<TriageEntry> const& entries, Mailbox mailbox, TriageCursor read_under, TidyLimits limits);

}
