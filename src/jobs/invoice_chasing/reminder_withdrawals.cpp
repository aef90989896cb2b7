/*
 * Lists the job's pending approvals and strips the stage part from each stage key to recover its
 * invoice key. Any reminder whose invoice is not in the overdue set is skipped through the
 * approval queue. Each withdrawal is counted as paid or as Stripe-disconnected.
 */
#include "jobs/invoice_chasing/reminder_withdrawals.h"

#include "approvals/approval.h"
#include "approvals/approval_decision.h"
#include "jobs/invoice_chasing/reminder_stage_state.h"

namespace welkinor {

namespace {
constexpr std::int64_t pending_limit = 1000;
}

boost::asio::awaitable<JobOutcome<Withdrawn>> withdraw_reminders(
    RunContext& context, std::set<std::string> overdue_keys, StripeStatus stripe)
{
    auto const pending = context.data->db.with([&](Database& database) {
        return select_approvals(database, std::string(approval_pending), context.job_id, pending_limit);
    });
    if (pending.is_error())
        co_return JobError::failed(pending.error().text);

    Withdrawn withdrawn;
    for (auto const& approval : pending.value()) {
        if (approval.dry_run || !approval.stage_key)
            continue;
        // The last marker is used: "invoice:csv:42:stage:2" gives "invoice:csv:42". A key without
        // the marker is not a reminder and is left alone.
        auto const marker = approval.stage_key->rfind(stage_key_marker);
        if (marker == std::string::npos)
            continue;
        auto const key = approval.stage_key->substr(0, marker);
        auto const from_stripe = key.starts_with(stripe_key_prefix);
        if ((from_stripe && stripe_absence_unknown(stripe)) || overdue_keys.contains(key))
            continue;
        auto deciding = decide_approval(context.approvals, approval.id, DecideAction::Skip, "welkinor");
        auto const decided = co_await std::move(deciding);
        // A refused decision is not counted and does not stop the loop.
        if (decided.is_error())
            continue;
        // Only a Stripe invoice withdrawn while Stripe is not connected counts as disconnected;
        // every other withdrawal counts as paid.
        if (from_stripe && stripe == StripeStatus::NotConnected)
            ++withdrawn.stripe_disconnected;
        else
            ++withdrawn.paid;
    }
    co_return withdrawn;
}

}
