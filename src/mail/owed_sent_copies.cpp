#include "mail/owed_sent_copies.h"

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/deadline.h"
#include "data/connections.h"
#include "data/log.h"
#include "mail/email_meta.h"
#include "mail/imap_connect.h"
#include "mail/mailbox_error.h"
#include "mail/mailbox_load.h"
#include "mail/sent_copy.h"

namespace welkinor {

namespace {

// An owed copy as stored, with what tells which mailbox it went out from.
struct StoredCopy {
    OwedSentCopy copy;
    EmailMeta meta;
    // When the email was written: with the meta, which mailbox it goes out from.
    std::string written_at;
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

constexpr std::string_view mailbox_gone_text = "the mailbox it was sent from is no longer connected.";

void give_up(DataState& data, OwedSentCopy const& copy)
{
    clear_owed_mark(data, copy.approval_id, copy.message_id);
    warn_no_copy(data, copy.approval_id, mailbox_gone_text);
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

Result<std::vector<StoredCopy>> read_owed_copies(Database& db)
{
    auto statement = TRY(db.prepare("SELECT s.approval_id, s.message_id, s.copy_owed, a.meta_json, a.created_at\n"
                                    "FROM sent s JOIN approvals a ON a.id = s.approval_id\n"
                                    "WHERE s.copy_owed IS NOT NULL AND s.message_id IS NOT NULL ORDER BY s.id"));
    std::vector<StoredCopy> owed;
    while (TRY(statement.step()) == StepResult::Row) {
        StoredCopy stored;
        stored.copy.approval_id = TRY(statement.i64(0));
        stored.copy.message_id = TRY(statement.text(1));
        stored.copy.message = TRY(statement.text(2));
        stored.meta = read_email_meta(TRY(statement.text(3)));
        stored.written_at = TRY(statement.text(4));
        stored.mailbox_kept = TRY(mailbox_kept(db, stored.meta, stored.written_at));
        owed.push_back(std::move(stored));
    }
    return owed;
}

// The copies owed by each mailbox, in the order of each mailbox's first copy.
std::vector<std::vector<StoredCopy>> by_mailbox(std::vector<StoredCopy> copies)
{
    std::vector<std::vector<StoredCopy>> groups;
    for (auto& copy : copies) {
        auto const group = std::find_if(groups.begin(), groups.end(),
            [&](auto const& owed) { return owed.front().meta.connection_id == copy.meta.connection_id; });
        if (group == groups.end())
            groups.push_back({ std::move(copy) });
        else
            group->push_back(std::move(copy));
    }
    return groups;
}

// Why a filing stopped short of signing in with its mailbox.
struct NotSignedIn {
    // The look at the mailbox could not be made: its text. None when the mailbox was gone.
    std::optional<std::string> failed_look;
};

// Whether a filing may sign in with `mailbox`: only while it is still the connected mailbox. The
// copies may have waited minutes behind the filings before them, holding the mailbox as it was
// loaded, and the connection may take a while before the password goes out. If the mailbox has
// been removed meanwhile, the person was told its password is forgotten: nothing signs in with it
// any more. When this stops the filing, `stopped` says why.
asio::awaitable<SignInDecision> sign_in_while_connected(Runtime& runtime, std::shared_ptr<DataState> data,
    ConnectionIdentity mailbox, std::shared_ptr<std::optional<NotSignedIn>> stopped)
{
    auto checking = run_blocking(runtime, [data, mailbox] { return still_connected(*data, mailbox); });
    auto connected = co_await std::move(checking);
    if (connected.is_error())
        *stopped = NotSignedIn { connected.error().text };
    else if (!connected.value())
        *stopped = NotSignedIn {};
    co_return *stopped ? SignInDecision::Stop : SignInDecision::GoOn;
}

// The copies of a filing that did not sign in: a removed mailbox's can never be filed, and are
// given up; after a failed look they stay owed for the next start, each with a warn row.
void settle_not_signed_in(DataState& data, std::vector<OwedSentCopy> const& copies, NotSignedIn const& why)
{
    for (auto const& copy : copies) {
        if (why.failed_look)
            warn_no_copy(data, copy.approval_id, *why.failed_look);
        else
            give_up(data, copy);
    }
}

// Files copies that all went out from `mailbox`, on one session. Each copy's mark is cleared as
// soon as it is found or filed; a failure leaves one warn row for each copy not dealt with.
asio::awaitable<void> file_copies_of_mailbox(Runtime& runtime, std::shared_ptr<DataState> data, Mailbox mailbox,
    std::vector<OwedSentCopy> copies, EmailSendOptions options)
{
    auto const stopped = std::make_shared<std::optional<NotSignedIn>>();
    SignInCheck check = [&runtime, data, identity = identity_of(mailbox), stopped] {
        return sign_in_while_connected(runtime, data, identity, stopped);
    };
    // Once before connecting too: a mailbox already removed is not even connected to.
    auto checking = check();
    auto const decision = co_await std::move(checking);
    if (decision == SignInDecision::Stop) {
        settle_not_signed_in(*data, copies, **stopped);
        co_return;
    }

    auto imap = options.imap;
    imap.tls = options.tls;
    auto const config = mailbox.config;
    auto opening = open_imap_session(runtime, std::move(mailbox), imap, std::move(check));
    auto opened = co_await std::move(opening);
    if (*stopped) {
        settle_not_signed_in(*data, copies, **stopped);
        co_return;
    }

    std::vector<bool> settled(copies.size(), false);
    std::optional<MailError> failure;
    if (opened.is_error()) {
        failure = opened.error();
    } else {
        auto& session = *opened.value();
        std::vector<SentCopyToFile> to_file;
        for (auto& copy : copies)
            to_file.push_back({ copy.message_id, std::move(copy.message) });
        auto on_settled = [&data, &copies, &settled](std::size_t index) {
            settled[index] = true;
            clear_owed_mark(*data, copies[index].approval_id, copies[index].message_id);
        };
        auto filing
            = file_sent_copies(session, std::move(to_file), std::move(on_settled), options.recheck_delay, options.filing_limit);
        auto filed = co_await std::move(filing);
        if (filed.is_error())
            failure = filed.error();
        // Outside the filing limit, but bounded: its outcome changes nothing.
        auto logging_out = with_deadline(options.logout_limit, session.logout());
        (void)co_await std::move(logging_out);
    }
    if (!failure)
        co_return;
    auto const why = server_error_display(std::move(*failure), MailServerKind::Imap, config);
    for (std::size_t i = 0; i < copies.size(); ++i) {
        if (!settled[i])
            warn_no_copy(*data, copies[i].approval_id, why);
    }
}

// The copies in the mailbox's queue: filed by the mailbox's one filing session at a time.
asio::awaitable<void> file_queued(Runtime& runtime, std::shared_ptr<DataState> data, Mailbox mailbox,
    std::vector<OwedSentCopy> copies, EmailSendOptions options)
{
    auto const queue = options.queue;
    SentCopyBatchFiling filing = [&runtime, data = std::move(data), options = std::move(options)](
                                     Mailbox batch_mailbox, std::vector<OwedSentCopy> batch) {
        return file_copies_of_mailbox(runtime, data, std::move(batch_mailbox), std::move(batch), options);
    };
    auto queued = queue->file_in_turn(std::move(mailbox), std::move(copies), std::move(filing));
    co_await std::move(queued);
}

// The copies one mailbox owes: the mailbox is loaded once, and a copy is filed through it only
// when it is still the mailbox the email went out from, by the rule a send follows.
asio::awaitable<void> file_owed_by_mailbox(
    Runtime& runtime, std::shared_ptr<DataState> data, std::vector<StoredCopy> copies, EmailSendOptions options)
{
    auto loading = load_mailbox(runtime, data, copies.front().meta.connection_id);
    auto loaded = co_await std::move(loading);
    if (loaded.is_error()) {
        for (auto const& stored : copies)
            warn_no_copy(*data, stored.copy.approval_id, loaded.error().text);
        co_return;
    }
    auto mailbox = loaded.release_value();
    auto const identity = identity_of(mailbox);
    std::vector<OwedSentCopy> kept;
    for (auto& stored : copies) {
        if (sends_from(stored.meta, stored.written_at, identity))
            kept.push_back(std::move(stored.copy));
        else
            give_up(*data, stored.copy);
    }
    if (kept.empty())
        co_return;
    auto filing = file_queued(runtime, data, std::move(mailbox), std::move(kept), std::move(options));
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
    std::vector<OwedSentCopy> copies;
    copies.push_back({ approval_id, std::move(message_id), std::move(message) });
    auto filing = file_queued(runtime, std::move(data), std::move(mailbox), std::move(copies), std::move(options));
    co_await std::move(filing);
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
    std::vector<StoredCopy> kept;
    for (auto& stored : owed.value()) {
        if (stored.mailbox_kept)
            kept.push_back(std::move(stored));
        else
            give_up(*data, stored.copy);
    }
    for (auto& copies : by_mailbox(std::move(kept))) {
        auto filing = file_owed_by_mailbox(runtime, data, std::move(copies), options);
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
