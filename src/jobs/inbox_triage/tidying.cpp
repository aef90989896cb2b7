/*
 * Moves the handled automated mail out of the inbox. tidy_mail picks the UIDs with mail_to_move
 * and stops early when there are none, the option is off or the run is dry. Otherwise tidy_session
 * opens a session of its own, ensures the Welkinor/Handled folder and runs move_uids under one
 * timeout, then logs out. move_uids checks the capabilities and the inbox's UIDVALIDITY, then uses
 * MOVE, or else COPY, STORE \Deleted and UID EXPUNGE when UIDPLUS is offered. Every failure
 * becomes the digest's "not moved" note and a warn line.
 */
#include "jobs/inbox_triage/tidying.h"

#include <algorithm>

#include <fmt/format.h>

#include "core/text.h"
#include "jobs/job_settings.h"
#include "jobs/run_context.h"
#include "mail/imap_folders.h"
#include "mail/mailbox_error.h"

namespace welkinor {

namespace {

namespace asio = boost::asio;

// Capability names are compared ignoring ASCII case, so "move" matches "MOVE".
bool offers(std::vector<std::string> const& capabilities, std::string_view name)
{
    return std::any_of(capabilities.begin(), capabilities.end(),
        [&](std::string const& capability) { return text::ascii_lower(capability) == text::ascii_lower(name); });
}

// `uids` is the comma-joined set, such as "12,15,40".
asio::awaitable<MailVoid> move_uids(ImapSession& session, std::string uids, std::string folder, std::uint32_t uid_validity)
{
    auto asking = session.capability();
    auto capabilities = co_await std::move(asking);
    if (capabilities.is_error())
        co_return mail_error_from_imap(capabilities.error());
    // SELECT rather than the read-only EXAMINE, since the move changes the inbox.
    auto selecting = session.select("INBOX");
    auto status = co_await std::move(selecting);
    if (status.is_error())
        co_return mail_error_from_imap(status.error());
    // A UID of another UIDVALIDITY names another message.
    if (status->uid_validity.value_or(0) != uid_validity)
        co_return MailError::other(std::string(renumbered_inbox_text));

    if (offers(capabilities.value(), "MOVE")) {
        auto moving = session.uid_move(uids, std::move(folder));
        auto moved = co_await std::move(moving);
        if (moved.is_error())
            co_return mail_error_from_imap(moved.error());
        co_return MailNothing {};
    }
    // UID EXPUNGE needs UIDPLUS; without it nothing is copied or flagged.
    if (!offers(capabilities.value(), "UIDPLUS"))
        co_return MailError::other(std::string(cannot_move_safely_text));
    // The copy comes first, so a failure in a later step leaves the mail in the inbox.
    auto copying = session.uid_copy(uids, std::move(folder));
    auto copied = co_await std::move(copying);
    if (copied.is_error())
        co_return mail_error_from_imap(copied.error());
    auto storing = session.uid_store(uids, "+FLAGS.SILENT (\\Deleted)");
    auto stored = co_await std::move(storing);
    if (stored.is_error())
        co_return mail_error_from_imap(stored.error());
    // Only these UIDs: a plain EXPUNGE would remove other mail marked deleted.
    auto expunging = session.uid_expunge(uids);
    auto expunged = co_await std::move(expunging);
    if (expunged.is_error())
        co_return mail_error_from_imap(expunged.error());
    co_return MailNothing {};
}

asio::awaitable<MailVoid> tidy_session(
    Runtime& runtime, Mailbox mailbox, std::string uids, std::uint32_t uid_validity, TidyLimits limits)
{
    auto opening = open_imap_session(runtime, std::move(mailbox), limits.connect);
    auto session = co_await std::move(opening);
    if (session.is_error())
        co_return session.release_error();
    auto& imap = *session.value();
    auto ensuring = ensure_folder(imap, { "Welkinor", "Handled" });
    auto folder = co_await std::move(ensuring);
    MailVoid outcome = MailNothing {};
    if (folder.is_error()) {
        outcome = folder.release_error();
    } else {
        // The timeout covers only move_uids; connecting has its own limits in `limits.connect`.
        auto moving = with_imap_timeout(moving_phase, move_uids(imap, uids, folder.release_value(), uid_validity),
            limits.moving);
        outcome = co_await std::move(moving);
    }
    // The logout's result is ignored, so the move's outcome is what returns.
    auto leaving = imap.logout();
    (void)co_await std::move(leaving);
    co_return outcome;
}

}

bool tidy_option_on(RunContext const& context)
{
    return context.data->db.with([&](Database& db) { return job_option_on(db, context.job_id, "tidy"); });
}

std::vector<std::uint32_t> mail_to_move(std::vector<TriageEntry> const& entries)
{
    std::vector<std::uint32_t> uids;
    for (auto const& [message, mail] : entries) {
        bool const automated = mail.category == MailCategory::Receipt || mail.category == MailCategory::Newsletter
            || mail.category == MailCategory::Notification;
        // Mail the rules called automated by other means stays in the inbox.
        if (automated && mail.bucket == MailBucket::Handled && mail.automated_by == AutomatedBy::HeadersOrSender)
            uids.push_back(mail.uid);
    }
    return uids;
}

asio::awaitable<std::optional<std::string>> tidy_mail(RunContext& context, std::vector<TriageEntry> const& entries,
    Mailbox mailbox, TriageCursor read_under, TidyLimits limits)
{
    auto const uids = mail_to_move(entries);
    // The option is read from the database only when there is mail to move.
    if (uids.empty() || !tidy_option_on(context))
        co_return std::nullopt;
    // A dry run reports the count without connecting, such as "3 would move to Welkinor/Handled".
    if (context.dry_run)
        co_return fmt::format("{} would move to Welkinor/Handled", uids.size());
    // The config is copied before `mailbox` is moved away, for the error text below.
    auto const config = mailbox.config;
    auto tidying = tidy_session(
        context.network->runtime, std::move(mailbox), fmt::format("{}", fmt::join(uids, ",")), read_under.uid_validity, limits);
    auto outcome = co_await std::move(tidying);
    if (!outcome.is_error())
        co_return std::string("moved to Welkinor/Handled");
    // The error is shown as an IMAP server error in the warn line and in the note.
    auto const text = server_error_display(outcome.release_error(), MailServerKind::Imap, config);
    run_log(context, LogLevel::Warn, fmt::format("could not tidy: {}", text));
    co_return fmt::format("not moved: {}", text);
}

}
