/*
 * Builds the keys that tie approvals to invoices and stages. It reads the newest approval for one
 * stage key and sorts it into a StageState. decide_stage then takes one state per stage and finds
 * the stage to draft, or the reason none is due. The state is rebuilt from the database on every
 * call, and nothing is cached between runs.
 */
#include "jobs/invoice_chasing/reminder_stage_state.h"

#include <fmt/format.h>

#include "approvals/approval.h"
#include "core/time.h"

namespace welkinor {

std::string invoice_key(Invoice const& invoice) { return fmt::format("invoice:{}:{}", invoice.source, invoice.id); }

std::string invoice_stage_key(Invoice const& invoice, std::size_t stage_index)
{
    // Stages count from 1: source "csv", id "42" and stage_index 1 give "invoice:csv:42:stage:2".
    return fmt::format("{}{}{}", invoice_key(invoice), stage_key_marker, stage_index + 1);
}

CalendarDate local_date(std::chrono::system_clock::time_point at, date::time_zone const& zone)
{
    // Shifting to local wall time before flooring to days means a late-evening UTC instant can
    // land on the next local date in a zone east of UTC.
    auto const local = zone.to_local(at);
    auto const days = std::chrono::floor<std::chrono::days>(local.time_since_epoch());
    return CalendarDate { std::chrono::sys_days { days } };
}

Result<StageState> last_stage_reminder(DataState& data, std::string_view job_id, CalendarDate today,
    date::time_zone const& zone, std::string_view stage_key)
{
    struct Row {
        std::string status;
        std::optional<std::string> at;
        std::optional<std::string> error;
    };
    auto const read = data.db.with([&](Database& database) -> Result<std::optional<Row>> {
        // ORDER BY id DESC LIMIT 1 takes only the newest approval. Its time is the send time from
        // `sent` when it was sent, else the decision time, else the creation time.
        auto statement = TRY(database.prepare(
            "SELECT a.status, COALESCE((SELECT s.sent_at FROM sent s WHERE s.approval_id = a.id), a.decided_at, "
            "a.created_at), a.error FROM approvals a WHERE a.job_id = ?1 AND a.stage_key = ?2 AND a.dry_run = 0 "
            "ORDER BY a.id DESC LIMIT 1"));
        TRY(statement.bind_all(job_id, stage_key));
        // No matching approval gives an empty optional, which becomes NoReminder below.
        if (TRY(statement.step()) != StepResult::Row)
            return std::optional<Row>();
        return std::optional<Row>(
            Row { TRY(statement.text(0)), TRY(statement.nullable_text(1)), TRY(statement.nullable_text(2)) });
    });
    if (read.is_error())
        return read.error();
    auto const& row = read.value();
    // One retired with its mailbox never went out: the stage drafts it again.
    if (!row || withdrawn_reason(row->status, row->error))
        return StageState { NoReminder {} };
    if (row->status == "pending" || row->status == "sending")
        return StageState { WaitingReminder {} };
    // Any other status counts as no reminder, so the stage is drafted again.
    if (row->status != "sent" && row->status != "failed" && row->status != "rejected" && row->status != "expired")
        return StageState { NoReminder {} };
    auto const at = row->at ? time::parse_rfc3339(*row->at) : std::nullopt;
    // An unreadable time counts as 0 days, which holds back the next stage unless the gap between
    // the two day counts is 0.
    if (!at)
        return StageState { SettledReminder { 0 } };
    // The difference is in local days: a reminder settled on 3 March gives 7 when today is 10
    // March, whatever the hours were.
    auto const since = std::chrono::sys_days(today) - std::chrono::sys_days(local_date(*at, zone));
    return StageState { SettledReminder { since.count() } };
}

std::string_view chase_action_word(ChaseAction action)
{
    // NoEmail breaks out of the switch, so it and any value outside the enum both give "no-email".
    switch (action) {
    case ChaseAction::Drafted:
        return "drafted";
    case ChaseAction::Waiting:
        return "waiting";
    case ChaseAction::NotYet:
        return "not-yet";
    case ChaseAction::Done:
        return "done";
    case ChaseAction::NoEmail:
        break;
    }
    return "no-email";
}

StageDecision decide_stage(InvoiceStages const& stages, std::span<StageState const> states, std::int64_t days_overdue)
{
    // The walk stops at the shorter of the two lists. Stages beyond the states given are never
    // looked at, and Done is returned for them.
    for (std::size_t k = 0; k < stages.size() && k < states.size(); ++k) {
        if (std::holds_alternative<SettledReminder>(states[k]))
            continue;
        if (std::holds_alternative<WaitingReminder>(states[k]))
            return ChaseAction::Waiting;
        auto due = days_overdue >= static_cast<std::int64_t>(stages[k]);
        if (k > 0) {
            auto const gap = static_cast<std::int64_t>(stages[k]) - static_cast<std::int64_t>(stages[k - 1]);
            // states[k-1] is always SettledReminder here, because any other state at k-1 returned
            // from the loop. With stages {7, 21}, 25 days overdue and a first reminder settled 10
            // days ago: 25 >= 21, but 10 < 14, so the result is NotYet.
            due = due && std::get<SettledReminder>(states[k - 1]).days_since >= gap;
        }
        if (!due)
            return ChaseAction::NotYet;
        return DueStage { k };
    }
    // Every stage looked at is settled.
    return ChaseAction::Done;
}

}
