/*
 * Turns one overdue invoice into a proposed reminder email. The per-invoice prompt goes to the
 * strong model, and its text is checked. A rejected draft is logged with its reason and replaced
 * by the stage's standard wording. Whichever body is chosen then gets the invoice's facts filled
 * in, and is proposed with its subject, stage key and sending mailbox. An AI failure returns
 * before anything is proposed.
 */
#include "jobs/invoice_chasing/reminder_draft.h"

#include <fmt/format.h>

#include "jobs/invoice_chasing/reminder_checks.h"
#include "jobs/invoice_chasing/reminder_fill.h"
#include "jobs/invoice_chasing/reminder_stage_state.h"
#include "jobs/invoice_chasing/reminder_wording.h"
#include "mail/email_meta.h"

namespace welkinor {

namespace {
// The answer's token limit for every reminder draft request.
constexpr std::uint32_t reminder_max_tokens = 500;
}

boost::asio::awaitable<JobOutcome<std::monostate>> draft_reminder(RunContext& context, ReminderRequest request)
{
    auto const& invoice = request.invoice;
    auto prompt = reminder_context(invoice.customer_name, request.stage_name, request.days_overdue, request.stage_index);
    // An answer with no text is a draft like any other: the checks refuse it and the standard wording goes out.
    auto asking = run_ai_request(
        context, AiRole::Strong, request.system_text, std::move(prompt), reminder_max_tokens, NoTextAnswer::IsEmpty);
    // The request is built first and awaited on its own line; an error ends the coroutine here
    // with that error unchanged.
    auto answer = co_await std::move(asking);
    if (answer.is_error())
        co_return answer.release_error();

    // The result is either an AcceptedDraft carrying the body to use, or a RejectedDraft carrying
    // the reason that is logged below.
    auto const checked = check_reminder_draft(answer->response.text, invoice.currency);
    std::string body;
    if (auto const* accepted = std::get_if<AcceptedDraft>(&checked)) {
        body = accepted->body;
    } else {
        run_log(context, LogLevel::Info,
            fmt::format("invoice {}: the AI draft was not used ({}); the standard wording was", invoice.number,
                std::get<RejectedDraft>(checked).reason));
        // The fallback greets the customer by first name and is signed with the sending mailbox's
        // display name, when there is one.
        body = standard_reminder(request.stage_name, invoice.customer_name, request.sender.display_name);
    }

    // Filling happens after the choice, so a model draft and the standard wording both get the
    // same amount, number, due date and link. The meta has no in_reply_to and no references, so
    // the reminder starts a new message.
    Proposal proposal {
        .kind = "email",
        .body = fill_reminder(body, invoice),
        .to = request.to,
        .subject = reminder_subject(request.stage_name, invoice.number),
        .stage_key = invoice_stage_key(invoice, request.stage_index),
        .meta = email_meta_json({ .connection_id = request.sender.mailbox.id,
            .in_reply_to = std::nullopt,
            .references = {},
            .connection_created_at = request.sender.mailbox.created_at,
            .answered_mail = std::nullopt }),
    };
    auto proposing = propose(context, std::move(proposal));
    auto proposed = co_await std::move(proposing);
    if (proposed.is_error())
        co_return proposed.release_error();
    co_return std::monostate {};
}

}
