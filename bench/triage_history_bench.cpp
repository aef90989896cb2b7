// Whether a triage run's duplicate test grows with the job's history, and whether the page waits
// for it. Run from a Release build:
//   build-release/bench/welkinor_triage_history_bench [rounds] [further replies]
//
// 60 mails without a Message-ID sit in a local Dovecot inbox, each already answered: its reply was
// sent and is stored the way the drafts step stores one. The inbox is then renumbered, so the run
// that reads them again finds each reply by what the mail says of itself, not by its key. The same
// run goes over two jobs: one with only those 60 replies, one with 30,000 further replies to other
// people and places (sent, skipped, expired, withdrawn, waiting and dry-run ones, keyed by a
// Message-ID, by a place in the inbox or by the earliest form). The fake AI provider sorts every
// mail as one that wants a reply, so every mail goes through the duplicate test, and no draft is
// asked for.
//
// For each job it prints the time of the run's look-ups of approvals (spent inside SQLite on the
// statements that read approval rows) and of the whole run, and their ratio. Meanwhile a second
// thread reads the waiting approvals every 2 ms, as the approvals card reads them; it prints how
// long those reads waited for the database lock (the longest and the 99th percentile) and how long
// the read itself held it.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <dlfcn.h>
#include <fmt/format.h>
#include <sqlite3.h>

#include "approvals/approval.h"
#include "bench_mail.h"
#include "jobs/inbox_triage/reply_drafts.h"
#include "jobs/job_runs.h"
#include "mail/email_meta.h"
#include "support/dovecot_server.h"
#include "support/fake_ai_provider.h"
#include "support/run_task.h"
#include "support/temp_dir.h"
#include "triage_world.h"

using namespace welkinor;
using namespace welkinor::bench;
using Clock = std::chrono::steady_clock;
namespace support = welkinor::testing;

// The time the run spends inside SQLite on statements that read approval rows (every look-up of
// the duplicate test reads them through the queue's select functions). The calls come first here,
// are timed while a run is measured, and go on to SQLite's own sqlite3_step.
namespace {
std::atomic<bool> measuring { false };
std::atomic<long long> lookup_ns { 0 };
std::atomic<long> lookup_steps { 0 };
// The page's reads are not the run's.
thread_local bool on_page_thread = false;

using StepCall = int (*)(sqlite3_stmt*);

StepCall sqlite_step()
{
    static auto const step = reinterpret_cast<StepCall>(::dlsym(RTLD_NEXT, "sqlite3_step"));
    return step;
}

bool reads_approval_rows(sqlite3_stmt* statement)
{
    static std::string const start = fmt::format("SELECT {} FROM approvals", APPROVAL_COLUMNS);
    char const* sql = ::sqlite3_sql(statement);
    return sql && std::strncmp(sql, start.c_str(), start.size()) == 0;
}
}

extern "C" int sqlite3_step(sqlite3_stmt* statement)
{
    if (!measuring.load(std::memory_order_relaxed) || on_page_thread || !reads_approval_rows(statement))
        return sqlite_step()(statement);
    auto const started = Clock::now();
    int const result = sqlite_step()(statement);
    lookup_ns += std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - started).count();
    ++lookup_steps;
    return result;
}

namespace {

constexpr char const* user = "alice@example.com";
constexpr int sorting_batches = message_count / 10;

double ms_of(Clock::duration duration) { return std::chrono::duration<double, std::milli>(duration).count(); }

// RFC 5322 date of the current time, minus `minutes`.
std::string mail_date(int minutes)
{
    auto const when = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now() - std::chrono::minutes(minutes));
    std::tm utc {};
    ::gmtime_r(&when, &utc);
    char text[64];
    std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S +0000", &utc);
    return text;
}

// A question from a person, without a Message-ID.
std::string question(int index)
{
    std::string body;
    while (body.size() < 1500)
        body += fmt::format("Could you tell me when order {} ships? I need it before the fair, line {}.\r\n", 4000 + index,
            body.size() / 70);
    return fmt::format("From: Asker {} <asker{}@example.org>\r\nTo: {}\r\nSubject: Question {} about the delivery\r\nDate: {}\r\n\r\n{}",
        index, index, user, index, mail_date(index), body);
}

// One reply as the drafts step stores it, with its send recorded when it went out.
struct StoredReply {
    std::string to;
    std::string subject;
    std::string stage_key;
    EmailMeta meta;
    std::string status;
    bool dry_run { false };
    std::optional<std::string> error;
};

// In one transaction, with each statement prepared once; of no run, which no look-up asks.
Result<void> store_replies(DataState& data, std::vector<StoredReply> const& replies)
{
    return data.db.with([&](Database& db) {
        return db.transaction([&]() -> Result<void> {
            for (auto const& reply : replies) {
                auto approval = TRY(db.prepare_cached(
                    "INSERT INTO approvals(job_id, run_id, kind, to_addr, subject, body, meta_json, dry_run, stage_key, status, "
                    "error, decided_at, decided_via) VALUES ('inbox-triage', NULL, 'email', ?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, "
                    "CASE WHEN ?7 = 'pending' THEN NULL ELSE strftime('%Y-%m-%dT%H:%M:%fZ','now') END, "
                    "CASE WHEN ?7 IN ('sent', 'rejected') THEN 'app' END)"));
                TRY(approval->bind_all(reply.to, reply.subject, "Thank you, it ships on Monday.",
                    json::dump(email_meta_json(reply.meta)), reply.dry_run ? 1 : 0, reply.stage_key, reply.status, reply.error));
                TRY(approval->run());
                if (reply.status != approval_sent)
                    continue;
                auto sent = TRY(db.prepare_cached(
                    "INSERT INTO sent(approval_id, job_id, to_addr, message_id, stage_key) VALUES (?1, 'inbox-triage', ?2, ?3, ?4)"));
                TRY(sent->bind_all(db.last_insert_rowid(), reply.to, fmt::format("<sent{}@example.com>", db.last_insert_rowid()),
                    reply.stage_key));
                TRY(sent->run());
            }
            return ok();
        });
    });
}

struct MailboxRow {
    std::int64_t id { 0 };
    std::string created_at;
};

std::optional<MailboxRow> mailbox_row(DataState& data)
{
    auto row = data.db.with([](Database& db) -> Result<MailboxRow> {
        auto statement = TRY(db.prepare("SELECT id, created_at FROM connections WHERE kind = 'mail'"));
        if (TRY(statement.step()) != StepResult::Row)
            return Error { "no mailbox" };
        return MailboxRow { TRY(statement.i64(0)), TRY(statement.text(1)) };
    });
    if (row.is_error())
        return std::nullopt;
    return row.release_value();
}

// The replies sent to the 60 questions, keyed by where the inbox held them then.
std::vector<StoredReply> answers(std::vector<FetchedMessage> const& fetched, TriageCursor const& cursor, MailboxRow const& mailbox)
{
    std::vector<StoredReply> replies;
    for (auto const& fetched_message : fetched) {
        auto const message = read_message(fetched_message.uid, fetched_message.bytes, fetched_message.part);
        auto const key = reply_key(message, cursor, user);
        replies.push_back(StoredReply { reply_address(message, user).value_or(""), message.subject, key.stage_key,
            EmailMeta { .connection_id = mailbox.id,
                .in_reply_to = std::nullopt,
                .references = message.references,
                .connection_created_at = mailbox.created_at,
                .answered_mail = answered_mail(message) },
            std::string(approval_sent), false, std::nullopt });
    }
    return replies;
}

// The history: `count` replies to 3,000 other people over the inbox's earlier numberings.
std::vector<StoredReply> history(int count, MailboxRow const& mailbox)
{
    std::vector<StoredReply> replies;
    replies.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        StoredReply reply;
        reply.to = fmt::format("contact{}@example.net", i % 3000);
        reply.subject = fmt::format("Order {} and the invoice", i);
        reply.meta.connection_id = mailbox.id;
        reply.meta.connection_created_at = mailbox.created_at;
        // Half answer mail with a Message-ID, four in ten mail without one (found as the drafts
        // step finds it), one in ten was written by an earlier version under the earliest key.
        auto const form = i % 10;
        if (form < 5) {
            auto const id = fmt::format("<m{}@example.net>", i);
            reply.stage_key = fmt::format("reply:{}", id);
            reply.meta.in_reply_to = id;
        } else {
            ReadMessage answered;
            answered.uid = static_cast<std::uint32_t>(i + 1);
            answered.from_address = reply.to;
            answered.subject = reply.subject;
            answered.date = "2025-11-03T09:15:00Z";
            answered.text = fmt::format("When is order {} paid?", i);
            TriageCursor const numbering { static_cast<std::uint32_t>(1000 + i % 3), answered.uid };
            reply.stage_key = form < 9 ? reply_key(answered, numbering, user).stage_key
                                       : fmt::format("reply:uid:{}:{}", numbering.uid_validity, answered.uid);
            if (form < 9)
                reply.meta.answered_mail = answered_mail(answered);
        }
        auto const kind = i % 1000;
        if (kind < 1) {
            reply.status = approval_pending;
        } else if (kind < 100) {
            reply.status = approval_rejected;
        } else if (kind < 170) {
            reply.status = approval_expired;
        } else if (kind < 180) {
            reply.status = approval_expired;
            reply.error = std::string(mailbox_removed_text);
        } else if (kind < 190) {
            // A dry run's draft waits until it expires with the rest.
            reply.status = kind < 181 ? approval_pending : approval_expired;
            reply.dry_run = true;
        } else {
            reply.status = approval_sent;
        }
        replies.push_back(std::move(reply));
    }
    return replies;
}

// The waits of the page's reads for the database lock, and how long each read held it.
struct PageReads {
    std::mutex mutex;
    std::vector<double> waits;
    std::vector<double> reads;
};

// What one run of a job measured.
struct RunMeasure {
    double run_ms { 0 };
    double lookup_ms { 0 };
    long lookup_steps { 0 };
};

struct Job {
    char const* name;
    TriageWorld world;
    std::vector<RunMeasure> runs;
    PageReads page;
};

// -1 when it cannot be read.
std::int64_t approval_count(DataState& data)
{
    auto const counted = data.db.with([](Database& db) -> Result<std::int64_t> {
        auto statement = TRY(db.prepare("SELECT count(*) FROM approvals"));
        TRY(statement.step());
        return TRY(statement.i64(0));
    });
    return counted.is_error() ? -1 : counted.value();
}

// A run from no saved place (the inbox reads its last two days), while the page reads every 2 ms.
std::optional<RunMeasure> measured_run(Runtime& runtime, Job& job, support::FakeAiProvider& provider)
{
    auto& data = *job.world.data;
    (void)data.db.with([](Database& db) { return db.exec("UPDATE jobs SET state_json = '{}'; DELETE FROM items;"); });
    for (int batch = 0; batch < sorting_batches; ++batch) {
        std::string answer = "[";
        for (int id = 1; id <= 10; ++id)
            answer += fmt::format(R"({}{{"id":{},"bucket":"needs_you","reply":true,"reason":"asks when the order ships"}})",
                id == 1 ? "" : ",", id);
        provider.script(support::fake_ai::chat_reply(support::FakeAiWire::OpenAi, { .text = answer + "]" }));
    }
    auto const requests_before = provider.requests().size();
    auto const approvals_before = approval_count(data);

    std::atomic<bool> running { true };
    std::thread page([&] {
        on_page_thread = true;
        while (running.load()) {
            auto const asked = Clock::now();
            data.db.with([&](Database& db) {
                auto const held = Clock::now();
                (void)select_approvals(db, std::optional<std::string>(approval_pending), std::nullopt, 500);
                std::scoped_lock const lock(job.page.mutex);
                job.page.waits.push_back(ms_of(held - asked));
                job.page.reads.push_back(ms_of(Clock::now() - held));
            });
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });

    lookup_ns = 0;
    lookup_steps = 0;
    measuring = true;
    auto const started = Clock::now();
    auto ran = support::run_task(runtime, execute_job_run(runtime, job.world.approvals, job.world.job, false), std::chrono::seconds(300));
    auto const run_ms = ms_of(Clock::now() - started);
    measuring = false;
    running = false;
    page.join();

    if (!ran || ran->is_error() || ran->value().status != "ok") {
        std::fprintf(stderr, "%s: the run failed: %s\n", job.name,
            ran && !ran->is_error() ? ran->value().error.value_or("").c_str() : "no result");
        return std::nullopt;
    }
    // Every mail was found answered: nothing was drafted, so only the sorting was asked.
    auto const requests = provider.requests().size() - requests_before;
    if (requests != static_cast<std::size_t>(sorting_batches) || approval_count(data) != approvals_before) {
        std::fprintf(stderr, "%s: the run asked the model %zu times and stored %lld approvals; it should have found every "
                             "mail answered (%s)\n",
            job.name, requests, static_cast<long long>(approval_count(data) - approvals_before),
            ran->value().summary.value_or("").c_str());
        return std::nullopt;
    }
    return RunMeasure { run_ms, static_cast<double>(lookup_ns.load()) / 1e6, lookup_steps.load() };
}

double percentile(std::vector<double> values, double share)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, static_cast<std::size_t>(share * static_cast<double>(values.size())))];
}

}

int main(int argc, char** argv)
{
    int const rounds = argc > 1 ? std::atoi(argv[1]) : 9;
    int const further = argc > 2 ? std::atoi(argv[2]) : 30000;
    support::DovecotServer server;
    if (!server.failure().empty()) {
        std::fprintf(stderr, "dovecot: %s\n", server.failure().c_str());
        return 1;
    }
    for (int i = 1; i <= message_count; ++i)
        server.seed_inbox(user, question(i), i);
    support::FakeAiProvider provider;
    auto const mailbox = bench_mailbox(server.plain_port());
    support::TempDir empty_folder;
    support::TempDir history_folder;
    Runtime runtime;
    auto empty_world = make_triage_world(runtime, support::DataFile::OnDisk, empty_folder.path(), mailbox, provider.base_url());
    auto history_world = make_triage_world(runtime, support::DataFile::OnDisk, history_folder.path(), mailbox, provider.base_url());
    if (!empty_world || !history_world)
        return 1;
    Job jobs[] { { "empty job", *empty_world, {}, {} }, { "long history", *history_world, {}, {} } };

    // The 60 mails as the earlier run read them, and their replies, sent.
    auto read = support::run_task(runtime, reading_block(runtime, mailbox), std::chrono::seconds(60));
    if (!read || read->is_error() || read->value().messages.size() != message_count) {
        std::fprintf(stderr, "the first reading did not read the 60 mails\n");
        return 1;
    }
    auto const numbering = read->value().cursor;
    for (auto& job : jobs) {
        auto const row = mailbox_row(*job.world.data);
        if (!row)
            return 1;
        auto const stored = store_replies(*job.world.data, answers(read->value().messages, numbering, *row));
        if (stored.is_error()) {
            std::fprintf(stderr, "%s\n", stored.error().text.c_str());
            return 1;
        }
    }
    auto const seeding = Clock::now();
    auto const row = mailbox_row(*jobs[1].world.data);
    if (!row)
        return 1;
    auto const seeded = store_replies(*jobs[1].world.data, history(further, *row));
    if (seeded.is_error()) {
        std::fprintf(stderr, "%s\n", seeded.error().text.c_str());
        return 1;
    }
    auto const seeding_ms = ms_of(Clock::now() - seeding);
    auto const renumbered = server.renumber_inbox(user, numbering.uid_validity + 1000);
    if (!renumbered.empty()) {
        std::fprintf(stderr, "renumbering: %s\n", renumbered.c_str());
        return 1;
    }

    for (int round = 0; round < rounds; ++round) {
        // Whichever job goes first in a round, the other goes first in the next.
        for (int turn = 0; turn < 2; ++turn) {
            auto& job = jobs[(round + turn) % 2];
            auto measured = measured_run(runtime, job, provider);
            if (!measured)
                return 1;
            job.runs.push_back(*measured);
        }
    }

    auto const column = [](Job const& job, double RunMeasure::*field) {
        std::vector<double> values;
        for (auto const& run : job.runs)
            values.push_back(run.*field);
        return median(values);
    };
    std::printf("%d answered mails without a Message-ID read again after the inbox was renumbered, %d rounds (median)\n",
        message_count, rounds);
    std::printf("the long history: %d further replies, stored in %.0f ms\n\n", further, seeding_ms);
    std::printf("%-34s %12s %14s %8s\n", "", "empty job", "long history", "ratio");
    for (auto const& [label, field] : { std::pair { "look-ups of approvals (in SQLite)", &RunMeasure::lookup_ms },
             std::pair { "whole run", &RunMeasure::run_ms } }) {
        auto const empty = column(jobs[0], field);
        auto const long_history = column(jobs[1], field);
        std::printf("%-34s %9.2f ms %11.2f ms %8.2f\n", label, empty, long_history, long_history / empty);
    }
    std::printf("%-34s %12ld %14ld\n\n", "  steps of those statements per run", jobs[0].runs.back().lookup_steps,
        jobs[1].runs.back().lookup_steps);
    std::printf("a page read of the waiting approvals every 2 ms during the runs:\n");
    for (auto& job : jobs) {
        std::scoped_lock const lock(job.page.mutex);
        std::printf("  %-13s %5zu reads; wait for the lock: longest %6.2f ms, p99 %6.2f ms; the read itself: median %5.2f ms, "
                    "longest %6.2f ms\n",
            job.name, job.page.waits.size(), percentile(job.page.waits, 1.0), percentile(job.page.waits, 0.99),
            percentile(job.page.reads, 0.5), percentile(job.page.reads, 1.0));
    }
    auto const ratio = column(jobs[1], &RunMeasure::lookup_ms) / column(jobs[0], &RunMeasure::lookup_ms);
    auto const longest_wait = std::max(percentile(jobs[0].page.waits, 1.0), percentile(jobs[1].page.waits, 1.0));
    std::printf("\naim: look-ups ratio under 1.2 (%.2f), no page wait over 50 ms (%.2f ms): %s\n", ratio, longest_wait,
        ratio < 1.2 && longest_wait <= 50 ? "met" : "not met");
    return 0;
}
