/*
 * Runs one chasing pass. It gathers invoices and keeps the overdue ones with a positive amount. It
 * withdraws reminders that no longer apply and carries the chased list forward. It then walks the
 * overdue invoices most overdue first and drafts the reminder each one's stage calls for. Each
 * invoice with a valid email gets a run item. A digest item is always recorded, but it is sent
 * only when a reminder was drafted, an invoice was paid since, or Stripe could not be fully read.
 */
#include "jobs/invoice_chasing/invoice_chasing.h"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "invoices/money.h"
#include "jobs/invoice_chasing/chase_digest.h"
#include "jobs/invoice_chasing/chase_sources.h"
#include "jobs/invoice_chasing/chased_list.h"
#include "jobs/invoice_chasing/invoice_stages.h"
#include "jobs/invoice_chasing/reminder_draft.h"
#include "jobs/invoice_chasing/reminder_stage_state.h"
#include "jobs/invoice_chasing/reminder_wording.h"
#include "jobs/invoice_chasing/reminder_withdrawals.h"
#include "jobs/run_context.h"
#include "mail/mail_config.h"

namespace welkinor {

namespace {

struct OverdueInvoice {
    Invoice invoice;
    std::int64_t days { 0 };
    std::string key;
};

// Most overdue first; equal days keep the sources' order.
void sort_overdue(std::vector<OverdueInvoice>& overdue)
{
    std::stable_sort(overdue.begin(), overdue.end(),
        [](OverdueInvoice const& a, OverdueInvoice const& b) { return a.days > b.days; });
}

bool has_valid_email(Invoice const& invoice) { return invoice.email && is_valid_email(*invoice.email); }

// Each stage's reminder as this job's approvals record it, one query per stage.
Result<std::vector<StageState>> stage_states(RunContext const& context, Invoice const& invoice, std::size_t count,
    CalendarDate today, date::time_zone const& zone)
{
    std::vector<StageState> states;
    // State k is read for the key of stage k, so the states line up by index with the stages later
    // passed to decide_stage.
    for (std::size_t k = 0; k < count; ++k)
        states.push_back(TRY(last_stage_reminder(*context.data, context.job_id, today, zone, invoice_stage_key(invoice, k))));
    return states;
}

asio::awaitable<JobResult> run_invoice_chasing(
    RunContext& context, CalendarDate today, date::time_zone const* zone, std::chrono::milliseconds page_limit)
{
    auto gathering = gather_chase_invoices(context, StripeReading { zone, page_limit });
    auto gathered_outcome = co_await std::move(gathering);
    if (gathered_outcome.is_error())
        co_return gathered_outcome.release_error();
    auto gathered = gathered_outcome.release_value();
    auto const stages = load_invoice_stages(*context.data);

    std::vector<OverdueInvoice> overdue;
    std::set<std::string> overdue_keys;
    for (auto& invoice : gathered.invoices) {
        auto const days = days_overdue(invoice, today);
        // A skipped invoice's key stays out of overdue_keys, so carry_chased_keys treats it like
        // one that left the overdue list.
        if (!days || invoice.amount_minor <= 0)
            continue;
        auto key = invoice_key(invoice);
        overdue_keys.insert(key);
        overdue.push_back(OverdueInvoice { std::move(invoice), *days, std::move(key) });
    }
    // The totals of the digest follow the sources' order.
    std::vector<Invoice> overdue_in_source_order;
    // The copy is taken before the sort below; building it after the sort would change the order
    // in which the digest's totals are added.
    for (auto const& entry : overdue)
        overdue_in_source_order.push_back(entry.invoice);

    ChaseCounts counts;
    // A dry run withdraws nothing, so both withdrawn counts stay 0.
    if (!context.dry_run) {
        auto withdrawing = withdraw_reminders(context, overdue_keys, gathered.stripe);
        auto withdrawn = co_await std::move(withdrawing);
        if (withdrawn.is_error())
            co_return withdrawn.release_error();
        counts.withdrawn_paid = withdrawn->paid;
        counts.withdrawn_stripe_disconnected = withdrawn->stripe_disconnected;
    }

    auto carried = carry_chased_keys(previous_chased_keys(context.state), overdue_keys, gathered.stripe);
    auto chased = std::move(carried.kept);
    counts.paid_since = carried.paid_since;

    sort_overdue(overdue);

    std::optional<ReminderSender> sender;
    // Any email, even an invalid one, loads the mailbox. A valid email implies an email, so sender
    // is always set before a draft dereferences it.
    auto const any_email = std::any_of(
        overdue.begin(), overdue.end(), [](OverdueInvoice const& entry) { return entry.invoice.email.has_value(); });
    if (any_email) {
        auto loading = job_mailbox(context);
        auto mailbox = co_await std::move(loading);
        if (mailbox.is_error())
            co_return mailbox.release_error();
        sender = ReminderSender { { mailbox->id, mailbox->created_at }, mailbox->config.display_name };
    }
    auto const system_text
        = reminder_system_text(sender ? sender->display_name : std::nullopt, context.instructions);

    std::vector<ChaseLine> lines;
    for (auto const& entry : overdue) {
        auto line = start_chase_line(entry.invoice, entry.days);
        if (!has_valid_email(entry.invoice)) {
            line.action = ChaseAction::NoEmail;
            // These lines reach the digest but skip add_run_item through the continue.
            lines.push_back(std::move(line));
            continue;
        }
        // A failed state query fails the whole run, and the chased list is then not saved.
        auto const read = stage_states(context, entry.invoice, stages.size(), today, *zone);
        if (read.is_error())
            co_return JobError::failed(read.error().text);
        auto const& states = read.value();
        // A reminder already existing at any stage marks the invoice as chased, even when nothing
        // is drafted for it this run.
        if (std::any_of(states.begin(), states.end(),
                [](StageState const& state) { return !std::holds_alternative<NoReminder>(state); }))
            add_chased_key(chased, entry.key);

        auto const decision = decide_stage(stages, states, entry.days);
        if (auto const* action = std::get_if<ChaseAction>(&decision)) {
            line.action = *action;
        } else if (counts.drafted >= static_cast<std::int64_t>(max_reminders_per_run)) {
            line.action = ChaseAction::NotYet;
        } else {
            auto const index = std::get<DueStage>(decision).index;
            // The stage name is kept on the line so the run item and the digest show which stage
            // was drafted.
            auto const stage_name = std::string(reminder_stage_name(index, stages.size()));
            ReminderRequest request { entry.invoice, index, stage_name, entry.days, *entry.invoice.email, *sender,
                system_text };
            auto drafting = draft_reminder(context, std::move(request));
            auto drafted = co_await std::move(drafting);
            if (drafted.is_error())
                co_return drafted.release_error();
            ++counts.drafted;
            line.action = ChaseAction::Drafted;
            line.stage = stage_name;
            add_chased_key(chased, entry.key);
        }
        auto const added = add_run_item(context, "invoice", entry.key, chase_item(line));
        if (added.is_error())
            co_return added.error();
        lines.push_back(std::move(line));
    }

    auto const digest = chase_digest_text(
        overdue_in_source_order, lines, counts, StripeNote { gathered.stripe, gathered.stripe_error });
    json::Json digest_item = json::Json::object();
    digest_item["text"] = digest;
    auto const recorded = add_run_item(context, "digest", std::nullopt, digest_item);
    if (recorded.is_error())
        co_return recorded.error();
    // Example: a run with nothing drafted, nothing paid since and Stripe read in full records the
    // digest item but sends nothing.
    if (counts.drafted > 0 || counts.paid_since > 0 || stripe_absence_unknown(gathered.stripe)) {
        auto sending = send_digest(context, "Invoice chasing", digest,
            chase_digest_short_text(overdue.size(), counts));
        co_await std::move(sending);
    }

    // This is reached only after every step succeeded; each early co_return above leaves
    // context.state as the previous run saved it.
    context.state = chased_state(chased);
    co_return chase_summary(overdue.size(), counts);
}

class InvoiceChasingRunner final : public JobRunner {
public:
    explicit InvoiceChasingRunner(InvoiceChasingOptions options)
        : m_options(std::move(options))
    {
    }

    asio::awaitable<JobResult> run(RunContext& context) override
    {
        // Today is read once, when the run is entered; every day count of the run uses it.
        auto const* zone = m_options.zone ? m_options.zone : zone_from_environment();
        auto const today = local_date(m_options.clock->now(), *zone);
        return run_invoice_chasing(context, today, zone, m_options.stripe_page_time_limit);
    }

private:
    static date::time_zone const* zone_from_environment()
    {
        auto const chosen = time::choose_time_zone_from_environment();
        if (!chosen.is_error() && chosen->zone)
            return chosen->zone;
        return date::locate_zone("UTC");
    }

    InvoiceChasingOptions m_options;
};

}

std::shared_ptr<JobRunner> new_invoice_chasing_runner(InvoiceChasingOptions options)
{
    return std::make_shared<InvoiceChasingRunner>(std::move(options));
}

}
