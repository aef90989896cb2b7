#include "mail/owed_sent_copies.h"

#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/deadline.h"
#include "data/log.h"
#include "mail/email_meta.h"
#include "mail/imap_connect.h"
#include "mail/mailbox_error.h"
#include "mail/mailbox_load.h"
#include "mail/sent_copy.h"

namespace welkinor {

namespace {

struct OwedCopy {
    std::int64_t approval_id { 0 };
    std::string message_id;
    std::string message;
    std::optional<std::int64_t> connection_id;
    // Whether the mailbox it went out from is still connected, as far as can be told.
    bool mailbox_kept { true };
};

void warn_no_copy(DataState& data, std::int64_t approval_id, std::string_view why)
{
    auto const text = fmt::format("#{}: sent, but no copy was put in Sent: {}", approval_id, why);
    data.db.with([&](Database& db) { (void)write_log(db, LogLevel::Warn, "mail", text); });
}

void clear_owed_mark(DataState& data, std::int64_t approval_id, std::string const& message_id)
{
    data.db.with([&](Database& db) {
        (void)db.execute("UPDATE sent SET copy_owed = NULL WHERE approval_id = ?1 AND message_id = ?2", approval_id, message_id);
    });
}

// Connection ids are reused, so the mailbox is the one the email was written for by the same rule
// a send follows: a mailbox connected later under the same id is never it. Without an id the
// send used the first mailbox, and so does this.
Result<bool> mailbox_kept(Database& db, EmailMeta const& meta, std::string const& written_at)
{
    if (!meta.connection_id)
        return true;
    auto statement = TRY(db.prepare("SELECT created_at FROM connections WHERE id = ?1 AND kind = 'mail'"));
    TRY(statement.bind_all(*meta.connection_id));
    if (TRY(statement.step()) != StepResult::Row)
        return false;
    auto created_at = TRY(statement.text(0));
    return sends_from(meta, written_at, ConnectionIdentity { *meta.connection_id, std::move(created_at) });
}

Result<std::vector<OwedCopy>> read_owed_copies(Database& db)
{
    auto statement = TRY(db.prepare("SELECT s.approval_id, s.message_id, s.copy_owed, a.meta_json, a.created_at\n"
                                    "FROM sent s JOIN approvals a ON a.id = s.approval_id\n"
                                    "WHERE s.copy_owed IS NOT NULL AND s.message_id IS NOT NULL ORDER BY s.id"));
    std::vector<OwedCopy> owed;
    while (TRY(statement.step()) == StepResult::Row) {
        OwedCopy copy;
        copy.approval_id = TRY(statement.i64(0));
        copy.message_id = TRY(statement.text(1));
        copy.message = TRY(statement.text(2));
        auto const meta = read_email_meta(TRY(statement.text(3)));
        copy.connection_id = meta.connection_id;
        auto const written_at = TRY(statement.text(4));
        copy.mailbox_kept = TRY(mailbox_kept(db, meta, written_at));
        owed.push_back(std::move(copy));
    }
    return owed;
}

asio::awaitable<void> file_owed(Runtime& runtime, std::shared_ptr<DataState> data, OwedCopy copy, EmailSendOptions options)
{
    if (!copy.mailbox_kept) {
        clear_owed_mark(*data, copy.approval_id, copy.message_id);
        warn_no_copy(*data, copy.approval_id, "the mailbox it was sent from is no longer connected.");
        co_return;
    }
    auto loading = load_mailbox(runtime, data, copy.connection_id);
    auto loaded = co_await std::move(loading);
    if (loaded.is_error()) {
        warn_no_copy(*data, copy.approval_id, loaded.error().text);
        co_return;
    }
    auto filing = file_owed_copy(runtime, data, copy.approval_id, loaded.release_value(), std::move(copy.message_id),
        std::move(copy.message), std::move(options));
    co_await std::move(filing);
}

asio::awaitable<void> counted_filing(
    Runtime& runtime, std::shared_ptr<DataState> data, EmailSendOptions options, std::shared_ptr<void> counted)
{
    auto owed = file_copies_owed_from_before(runtime, std::move(data), std::move(options));
    co_await std::move(owed);
    // Counted until here: quit gives the filing its moment.
    counted.reset();
}

}

asio::awaitable<void> file_owed_copy(Runtime& runtime, std::shared_ptr<DataState> data, std::int64_t approval_id,
    Mailbox mailbox, std::string message_id, std::string message, EmailSendOptions options)
{
    auto imap = options.imap;
    imap.tls = options.tls;
    auto const config = mailbox.config;
    auto opening = open_imap_session(runtime, std::move(mailbox), imap);
    auto opened = co_await std::move(opening);

    std::optional<MailError> failure;
    if (opened.is_error()) {
        failure = opened.error();
    } else {
        auto& session = *opened.value();
        auto filing = with_imap_timeout(
            FILING_PHASE, file_sent_copy(session, message_id, std::move(message), options.recheck_delay), options.filing_limit);
        auto filed = co_await std::move(filing);
        if (filed.is_error())
            failure = filed.error();
        else
            clear_owed_mark(*data, approval_id, message_id);
        // Outside the filing limit, but bounded: its outcome changes nothing.
        auto logging_out = with_deadline(options.logout_limit, session.logout());
        (void)co_await std::move(logging_out);
    }
    if (failure)
        warn_no_copy(*data, approval_id, server_error_display(std::move(*failure), MailServerKind::Imap, config));
}

asio::awaitable<void> file_copies_owed_from_before(
    Runtime& runtime, std::shared_ptr<DataState> data, EmailSendOptions options)
{
    auto reading = run_blocking(runtime, [data] { return data->db.with([](Database& db) { return read_owed_copies(db); }); });
    auto owed = co_await std::move(reading);
    if (owed.is_error()) {
        auto const text = fmt::format("could not read the Sent copies still owed: {}", owed.error().text);
        data->db.with([&](Database& db) { (void)write_log(db, LogLevel::Warn, "mail", text); });
        co_return;
    }
    for (auto& copy : owed.value()) {
        auto filing = file_owed(runtime, data, std::move(copy), options);
        co_await std::move(filing);
    }
}

void start_filing_copies_owed_from_before(Runtime& runtime, std::shared_ptr<DataState> data, EmailSendOptions options)
{
    auto counted = options.in_flight ? options.in_flight->begin() : nullptr;
    spawn(runtime, "filing Sent copies owed from before",
        counted_filing(runtime, std::move(data), std::move(options), std::move(counted)));
}

}
