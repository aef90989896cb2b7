#pragma once

// What a triage run leaves behind for people: one "mail" item per mail, the digest grouped by
// bucket (stored as the run's "digest" item and sent to the phone), and the run's summary.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/json.h"
#include "jobs/inbox_triage/triage_mail.h"
#include "jobs/job_runner.h"

namespace welkinor {

struct RunContext;

inline constexpr std::string_view digest_title = "📬 New mail";

json::Json mail_item(TriageMail const& mail);

// Appends one line per mail of `bucket`: "• {🔐 }{sender}: {subject}{ — reason}{ ✍ reply drafted}".
void digest_mail_line(std::vector<TriageEntry> const& entries, MailBucket bucket, std::vector<std::string>& lines);

std::string digest_text(std::vector<TriageEntry> const& entries, std::optional<std::string> const& tidy_note);
std::string digest_short_text(std::vector<TriageEntry> const& entries);

// "{} new: {} need you{ (n drafted)}, {} worth knowing, {} handled.{ More is waiting…}", or
// "No new mail.".
enum class MoreWaiting : unsigned char { No, Yes };
std::string triage_summary(std::vector<TriageEntry> const& entries, std::size_t proposed, MoreWaiting more);

// With at least one mail: writes the mail items and the digest item (all or none), then sends
// the digest to the phone. Fails only when the items cannot be stored.
boost::asio::awaitable<JobOutcome<std::monostate>> record_and_digest(
    RunContext& context, std::vector<TriageEntry> const& entries, std::optional<std::string> tidy_note);

}
