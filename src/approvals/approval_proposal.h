#pragma once

// A running job never sends anything itself: every message it would send is proposed here. The
// job's trust level decides whether the proposal is sent at once or waits for the person, who
// then hears about it on every phone channel.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "approvals/approvals_state.h"
#include "core/json.h"
#include "core/result.h"
#include "data/database.h"

namespace welkinor {

// Who decides whether a proposal waits for the person.
enum class ProposalAsk : unsigned char {
    // The job's trust level.
    ByTrust,
    // Always the person, whatever the trust level: for a message whose recipient a stranger
    // chose (a reply to a Reply-To address other than the sender's), and for one that may repeat
    // a message the person skipped, saw withdrawn or already had (a reply to a mail whose earlier
    // reply was declined, or cannot be told apart from one to another mail).
    Always,
};

struct Proposal {
    // Selects the sender when approved ("email").
    std::string kind;
    // Must hold more than white space; stored unchanged.
    std::string body;
    std::optional<std::string> to;
    std::optional<std::string> subject;
    // A step that must go out at most once per job.
    std::optional<std::string> stage_key;
    // For the sender (for email the reply's threading); null when there is none.
    json::Json meta;
    ProposalAsk ask { ProposalAsk::ByTrust };
};

// Which run proposes.
struct ProposalOrigin {
    std::string job_id;
    std::int64_t run_id { 0 };
    // A dry run's proposal stays pending and unannounced, whatever the trust level.
    bool dry_run { false };
};

struct ProposalOutcome {
    // "pending", or what the immediate decision left (normally "sent").
    std::string status;
    std::int64_t id { 0 };
};

// Stores the proposal, applies the trust rule and announces what waits. A failure is the text a
// job may pass up as its own failure ("a proposal needs a body", or the database's text); a failed
// immediate send is no failure here: the approval waits with its error, announced.
boost::asio::awaitable<Result<ProposalOutcome>> propose_approval(
    std::shared_ptr<ApprovalsState> state, ProposalOrigin origin, Proposal proposal);

// On a locked database: whether this job has sent to the address before (ASCII letter case aside).
Result<bool> sent_to_before(Database& db, std::string_view job_id, std::string_view address);

// Announces a waiting approval on every channel and stores each channel's reference as soon as that
// channel answered. A card whose approval was decided while it was being announced is updated at
// once. Failures are logged, never returned.
boost::asio::awaitable<void> notify_new_approval(std::shared_ptr<ApprovalsState> state, std::int64_t id);

// On a locked database: adds one channel's reference to the approval's notified_json (keeping the
// others) and answers the approval as it then stands; none when it no longer exists.
Result<std::optional<Approval>> store_channel_reference(
    Database& db, std::int64_t id, std::string_view channel, json::Json const& reference);

// On a locked database: replaces one channel's reference of the approval only while it still is
// `expected`, as read before a wait: meanwhile the number may have passed to another approval
// (the data deleted, numbering started again), whose reference must stay its own. Answers whether
// it was replaced; a missing approval or reference is not.
Result<bool> replace_channel_reference(Database& db, std::int64_t id, std::string_view channel,
    json::Json const& expected, json::Json const& reference);

// Whether a status is an outcome that a card shows: sent, skipped or expired.
bool is_decided(std::string_view status);

}
