#include "jobs/inbox_triage/reply_drafts.h"

#include <fmt/format.h>

#include "approvals/approval.h"
#include "core/short_digest.h"
#include "core/text.h"
#include "jobs/inbox_triage/untrusted_email.h"
#include "jobs/run_context.h"
#include "mail/email_meta.h"
#include "mail/mail_rules.h"
#include "mail/sendable_address.h"

namespace welkinor {

namespace {

namespace asio = boost::asio;

// Who decides whether the new draft goes out.
ProposalAsk ask_for(ReadMessage const& message, ReplyStanding standing)
{
    // A stranger must not choose where the person's mailbox sends without the person seeing it.
    bool const other_reply_to = message.reply_to
        && (!message.from_address || text::ascii_lower(*message.reply_to) != text::ascii_lower(*message.from_address));
    // Nothing can tell whether the person declined or already answered it.
    bool const in_doubt = standing == ReplyStanding::AskThePerson;
    return other_reply_to || in_doubt ? ProposalAsk::Always : ProposalAsk::ByTrust;
}

}

std::string drafting_system_text(std::string_view owner, std::string_view instructions)
{
    return fmt::format("You draft email replies for {}.\n\n{}\n\n{}\n\nWrite only the body of the reply as plain text: "
                       "no subject line, no quoted original, no greeting placeholders like [Name], no notes to the "
                       "owner. The owner reads and approves it before anything is sent.",
        owner, instructions, untrusted_text_notice);
}

ReplyKey reply_key(ReadMessage const& message, TriageCursor const& cursor, std::string_view mailbox_address)
{
    return reply_lookup(message, cursor, mailbox_address, {}).key;
}

ReplyLookup reply_lookup(
    ReadMessage const& message, TriageCursor const& cursor, std::string_view mailbox_address, std::string recipient)
{
    ReplyLookup lookup { {}, answered_mail(message), std::move(recipient), std::string(mailbox_address) };
    if (message.message_id) {
        lookup.key = ReplyKey { fmt::format("reply:{}", *message.message_id), std::nullopt };
    } else {
        InboxUid const place { cursor.uid_validity, message.uid };
        lookup.key = ReplyKey { uid_reply_key(place, lookup.mark, mailbox_address), place };
    }
    return lookup;
}

AnsweredMail answered_mail(ReadMessage const& message)
{
    return AnsweredMail {
        text::ascii_lower(message.from_address.value_or("")), message.date, message.subject, short_digest(message.text)
    };
}

std::optional<std::string> reply_address(ReadMessage const& message, std::string_view own_address)
{
    auto const& address = message.reply_to ? message.reply_to : message.from_address;
    if (!address || message.auto_submitted)
        return std::nullopt;
    // An address every send would refuse gets no draft the person could only fail to send.
    if (!is_valid_email(*address) || !can_be_sent(text::trim(*address)))
        return std::nullopt;
    if (noreply_sender_regex().is_match(*address) || text::ascii_lower(*address) == text::ascii_lower(own_address))
        return std::nullopt;
    return *address;
}

std::optional<std::string> unsendable_reply_address(ReadMessage const& message)
{
    auto const& address = message.reply_to ? message.reply_to : message.from_address;
    if (!address || message.auto_submitted)
        return std::nullopt;
    if (is_valid_email(*address) && can_be_sent(text::trim(*address)))
        return std::nullopt;
    return *address;
}

std::string unsendable_reply_text(ReadMessage const& message, std::string_view address)
{
    auto const flat_subject = text::one_line(message.subject);
    auto const subject = text::trim(flat_subject);
    return fmt::format("no reply drafted for the mail with UID {} (\"{}\"): its reply address {} cannot be sent to",
        message.uid, text::excerpt(subject.empty() ? std::string_view("(no subject)") : subject, 80),
        text::excerpt(text::one_line(address), 320));
}

asio::awaitable<JobOutcome<std::size_t>> draft_replies(RunContext& context, std::vector<TriageEntry>& entries,
    TriageCursor cursor, Mailbox const& mailbox, std::string owner)
{
    auto const system = drafting_system_text(owner, context.instructions);
    std::size_t proposed = 0;
    for (auto& [message, mail] : entries) {
        if (!mail.wants_reply)
            continue;
        // Past the most a run proposes, a mail still shows the reply it already has, and the
        // phone counts it while it waits; it costs no model request and gets no new draft.
        bool const may_draft = proposed < most_replies_per_run;
        auto const to = reply_address(message, mailbox.config.email);
        if (!to) {
            // A person who wants a reply must not be skipped without a word.
            auto const unsendable = may_draft ? unsendable_reply_address(message) : std::nullopt;
            if (unsendable)
                run_log(context, LogLevel::Warn, unsendable_reply_text(message, *unsendable));
            continue;
        }
        auto const lookup = reply_lookup(message, cursor, mailbox.config.email, *to);
        auto found = reply_standing(context.data->db, context.job_id, lookup);
        if (found.is_error())
            co_return JobError::failed(found.error().text);
        auto const standing = found->standing;
        if (standing == ReplyStanding::Written || standing == ReplyStanding::Waiting) {
            mail.drafted = true;
            mail.waiting_replies = std::move(found->waiting);
            continue;
        }
        if (!may_draft)
            continue;
        // A blank draft is no draft: that mail gets none and the run goes on.
        auto asking = run_ai_request(context, AiRole::Strong, system,
            format_email_for_prompt(message, std::nullopt, drafting_text_limit), drafting_token_limit,
            NoTextAnswer::IsEmpty);
        auto answer = co_await std::move(asking);
        if (answer.is_error())
            co_return answer.release_error();
        auto const body = text::trim(answer->response.text);
        if (body.empty())
            continue;
        // The subject stands on one line in the approval's card and on the phone. Every reply
        // keeps what its mail says of itself: for a mail without a Message-ID it is how the reply
        // is found again; for every mail, the card shows which mail it answers.
        Proposal proposal { "email", std::string(body), *to, text::one_line(message.subject), lookup.key.stage_key,
            email_meta_json({ .connection_id = mailbox.id,
                .in_reply_to = message.message_id,
                .references = message.references,
                .connection_created_at = mailbox.created_at,
                .answered_mail = lookup.mark,
                .answered_mail_beginning = answered_mail_beginning(message.text) }),
            ask_for(message, standing) };
        auto proposing = propose(context, std::move(proposal));
        auto outcome = co_await std::move(proposing);
        if (outcome.is_error())
            co_return outcome.release_error();
        mail.drafted = true;
        if (outcome->status == approval_pending)
            mail.waiting_replies = { outcome->id };
        ++proposed;
    }
    co_return proposed;
}

}
