#include "jobs/inbox_triage/inbox_triage.h"

#include <fmt/format.h>

#include "jobs/inbox_triage/mail_sorting.h"
#include "jobs/inbox_triage/reading_block.h"
#include "jobs/inbox_triage/reply_drafts.h"
#include "jobs/inbox_triage/triage_cursor.h"
#include "jobs/inbox_triage/triage_digest.h"
#include "jobs/inbox_triage/untrusted_email.h"
#include "jobs/run_context.h"
#include "jobs/run_history.h"
#include "mail/mailbox_error.h"
#include "mail/mailbox_load.h"

namespace welkinor {

namespace {

namespace asio = boost::asio;

// The reading session: opened, read under one deadline, logged out whatever the outcome.
asio::awaitable<MailResult<NewMail>> read_inbox(
    Runtime& runtime, Mailbox mailbox, std::optional<TriageCursor> cursor, TriageOptions const& options)
{
    auto opening = open_imap_session(runtime, std::move(mailbox), options.connect);
    auto session = co_await std::move(opening);
    if (session.is_error())
        co_return session.release_error();
    auto const now = std::chrono::system_clock::now();
    auto reading = read_new_mail_in_time(*session.value(), cursor, now, options.reading, options.reading_budget);
    auto mail = co_await std::move(reading);
    auto leaving = session.value()->logout();
    (void)co_await std::move(leaving);
    co_return mail;
}

// The cursor the saved state holds for this mailbox. A state that names its mailbox by id alone is
// judged by when the run that stored it started, read only for such a state. A place read from
// another server is not this inbox's, and the log says so.
Result<std::optional<TriageCursor>> cursor_of(RunContext const& context, TriageMailbox const& mailbox)
{
    std::optional<std::string> stored_by_run_at;
    if (names_mailbox_by_id_alone(context.state)) {
        stored_by_run_at = TRY(context.data->db.with(
            [&](Database& database) { return newest_ok_real_run_start(database, context.job_id); }));
    }
    auto const place = saved_place(context.state, mailbox, stored_by_run_at);
    if (place && !is_read_from(*place, mailbox))
        run_log(context, LogLevel::Info, other_server_text(*place->server, mailbox));
    return cursor_of_place(place, mailbox);
}

class InboxTriageRunner final : public JobRunner {
public:
    explicit InboxTriageRunner(TriageOptions options)
        : m_options(std::move(options))
    {
    }

    asio::awaitable<JobResult> run(RunContext& context) override
    {
        auto loading = job_mailbox(context);
        auto loaded = co_await std::move(loading);
        if (loaded.is_error())
            co_return loaded.release_error();
        auto const mailbox = loaded.release_value();
        TriageMailbox const inbox { identity_of(mailbox), mailbox.config.email,
            InboxServer { mailbox.config.imap.host, mailbox.config.imap.port } };
        auto const cursor = cursor_of(context, inbox);
        if (cursor.is_error())
            co_return JobError::failed(cursor.error().text);

        auto reading = read_inbox(context.network->runtime, mailbox, cursor.value(), m_options);
        auto read = co_await std::move(reading);
        if (read.is_error())
            co_return JobError::failed(server_error_display(read.release_error(), MailServerKind::Imap, mailbox.config));
        auto mail = read.release_value();
        for (auto const& note : mail.notes)
            run_log(context, LogLevel::Info, note);
        for (auto const& warning : mail.warnings)
            run_log(context, LogLevel::Warn, warning);
        auto const more = mail.more;

        std::vector<TriageEntry> entries;
        entries.reserve(mail.messages.size());
        for (auto& fetched : mail.messages) {
            auto message = read_message(fetched.uid, fetched.bytes, fetched.part);
            // The raw bytes go as soon as they are read: a mail is never held twice.
            std::string().swap(fetched.bytes);
            auto sorted = rule_sort(message);
            entries.push_back(TriageEntry { std::move(message), std::move(sorted) });
        }
        mail.messages.clear();

        auto const owner = owner_label(mailbox.config);
        auto sorting = ai_sort(context, entries, owner);
        auto sorted = co_await std::move(sorting);
        if (sorted.is_error())
            co_return sorted.release_error();
        auto drafting = draft_replies(context, entries, mail.cursor, mailbox, owner);
        auto drafted = co_await std::move(drafting);
        if (drafted.is_error())
            co_return drafted.release_error();
        auto const proposed = drafted.value();
        auto tidying = tidy_mail(context, entries, mailbox, mail.cursor, TidyLimits { m_options.moving, m_options.connect });
        auto tidy_note = co_await std::move(tidying);
        auto recording = record_and_digest(context, entries, std::move(tidy_note));
        auto recorded = co_await std::move(recording);
        if (recorded.is_error())
            co_return recorded.release_error();

        // Only now, with every proposal and item recorded: a run that failed earlier leaves the
        // cursor where it was, so no mail is skipped. A dry run's state is never stored, so it
        // saves no place and drops none: its log must not say that one was dropped.
        if (!context.dry_run) {
            for (auto const& dropped : save_cursor(context.state, inbox, mail.cursor))
                run_log(context, LogLevel::Info, dropped_place_text(dropped));
        }
        co_return triage_summary(entries, proposed, more);
    }

private:
    TriageOptions m_options;
};

}

std::shared_ptr<JobRunner> new_inbox_triage_runner(TriageOptions options)
{
    return std::make_shared<InboxTriageRunner>(std::move(options));
}

}
