// An inbox triage run over 60 new mails of about 20 KB against a local Dovecot and a fake AI
// provider that answers at once, beside a raw fetch of the same mails by our IMAP client in the
// same process. Run from a Release build:
//   build-release/bench/welkinor_triage_bench [rounds]
// The mails come from a person, so every one goes through the sorting requests. Besides the two
// totals it times the run's own pieces (the reading block, the message reader on the 60 mails)
// so the rest of the run's time can be placed.
//
//   build-release/bench/welkinor_triage_bench big [rounds] [reading]
// reads 60 newsletters of about 5 MB instead: runs one after the other from no cursor until every
// mail was read, beside a plain socket loop that fetches the same bodies and throws them away
// (no parsing, no copies: what the link and the server allow), and the process's peak RSS;
// "reading" leaves the runs out and times only the reading blocks beside the loop.

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "bench_mail.h"
#include "triage_world.h"
#include "jobs/inbox_triage/inbox_triage.h"
#include "jobs/inbox_triage/reading_block.h"
#include "jobs/job_runs.h"
#include "mail/imap_connect.h"
#include "mail/mail_config.h"
#include "support/data_state_fixture.h"
#include "support/dovecot_server.h"
#include "support/fake_ai_provider.h"
#include "support/run_task.h"
#include "support/temp_dir.h"

using namespace welkinor;
using Clock = std::chrono::steady_clock;

// Flushes to the disk by this process. SQLite flushes the data file's log with fdatasync (fsync
// where that is missing), which it calls in libc through the dynamic linker; these definitions
// come first, count the call and make the same system call. A flush costs little on this
// machine's disk and a lot on others, so a run's count is shown beside its time.
namespace {
std::atomic<long> flushes { 0 };
// The time spent in them, in microseconds: what the flushes cost on this disk at this moment.
std::atomic<long> flush_us { 0 };

int counted_flush(long call, int fd)
{
    auto const started = std::chrono::steady_clock::now();
    auto const result = static_cast<int>(::syscall(call, fd));
    ++flushes;
    flush_us += std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started).count();
    return result;
}
}

extern "C" int fdatasync(int fd) { return counted_flush(SYS_fdatasync, fd); }

extern "C" int fsync(int fd) { return counted_flush(SYS_fsync, fd); }

namespace {

using namespace welkinor::bench;

double ms_since(Clock::time_point start) { return std::chrono::duration<double, std::milli>(Clock::now() - start).count(); }

// One real run from scratch (so the same 60 mails are read and nothing was drafted before), with
// six sorting answers (the first mail of each batch wants a reply) and five drafts scripted.
struct TimedRun {
    double ms { 0 };
    long flushes { 0 };
    double flush_ms { 0 };
};

std::optional<TimedRun> timed_run(Runtime& runtime, TriageWorld& world, welkinor::testing::FakeAiProvider& provider, std::string& summary)
{
    (void)world.data->db.with([](Database& db) {
        return db.exec("UPDATE jobs SET state_json = '{}'; DELETE FROM items; DELETE FROM approvals;");
    });
    for (int batch = 0; batch < message_count / 10; ++batch) {
        std::string answer = "[";
        for (int id = 1; id <= 10; ++id)
            answer += fmt::format(R"({}{{"id":{},"bucket":"{}","reply":{},"reason":"asks about the garden plan"}})",
                id == 1 ? "" : ",", id, id == 1 ? "needs_you" : "worth_knowing", id == 1 ? "true" : "false");
        provider.script(welkinor::testing::fake_ai::chat_reply(welkinor::testing::FakeAiWire::OpenAi, { .text = answer + "]" }));
    }
    for (int draft = 0; draft < 5; ++draft)
        provider.script(welkinor::testing::fake_ai::chat_reply(welkinor::testing::FakeAiWire::OpenAi, { .text = "I will look at it." }));
    auto const flushes_before = flushes.load();
    auto const flush_us_before = flush_us.load();
    auto const started = Clock::now();
    auto ran = welkinor::testing::run_task(runtime, execute_job_run(runtime, world.approvals, world.job, false), std::chrono::seconds(120));
    auto const ms = ms_since(started);
    auto const run_flushes = flushes.load() - flushes_before;
    auto const run_flush_ms = static_cast<double>(flush_us.load() - flush_us_before) / 1000.0;
    if (!ran || ran->is_error() || ran->value().status != "ok") {
        std::fprintf(stderr, "the run failed: %s\n", ran && !ran->is_error() ? ran->value().error.value_or("").c_str() : "no result");
        return std::nullopt;
    }
    summary = ran->value().summary.value_or("");
    return TimedRun { ms, run_flushes, run_flush_ms };
}

// The plain fetch loop: one socket, blocking reads into one buffer, literals skipped by their
// announced size. Returns the body bytes seen, 0 on any failure.
std::size_t raw_socket_fetch(std::uint16_t port)
{
    int const fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr const*>(&address), sizeof address) != 0) {
        ::close(fd);
        return 0;
    }
    std::vector<char> buffer(1 << 20);
    std::size_t start = 0;
    std::size_t end = 0;
    std::size_t literals = 0;
    // Reads answers until the line that begins with `tag` (the greeting: any first line).
    auto until = [&](std::string const& tag) -> bool {
        std::string line;
        for (;;) {
            while (start < end) {
                char const c = buffer[start++];
                if (c != '\n') {
                    line += c;
                    continue;
                }
                if (tag.empty() || line.starts_with(tag))
                    return true;
                if (line.size() > 2 && line[line.size() - 2] == '}') {
                    auto const open = line.rfind('{');
                    auto skip = static_cast<std::size_t>(std::strtoull(line.c_str() + open + 1, nullptr, 10));
                    literals += skip;
                    while (skip > 0) {
                        if (start == end) {
                            auto const got = ::read(fd, buffer.data(), buffer.size());
                            if (got <= 0)
                                return false;
                            start = 0;
                            end = static_cast<std::size_t>(got);
                        }
                        auto const taken = std::min(skip, end - start);
                        start += taken;
                        skip -= taken;
                    }
                }
                line.clear();
            }
            auto const got = ::read(fd, buffer.data(), buffer.size());
            if (got <= 0)
                return false;
            start = 0;
            end = static_cast<std::size_t>(got);
        }
    };
    auto say = [&](std::string const& text) { return ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()); };
    bool const done = until("") && say("a LOGIN alice@example.com alice-password\r\n") && until("a ")
        && say("b EXAMINE INBOX\r\n") && until("b ") && say("c UID FETCH 1:* (UID BODY.PEEK[])\r\n") && until("c ")
        && say("d LOGOUT\r\n") && until("d ");
    ::close(fd);
    return done ? literals : 0;
}

std::string big_newsletter(int index)
{
    std::string body;
    body.reserve(5'000'100);
    while (body.size() < 5'000'000)
        body += fmt::format("Line {:07} of issue {:02}: the quick brown fox jumps over the lazy dog, twice.\r\n", body.size() / 80, index);
    return fmt::format("From: News <news@shop.example>\r\nTo: alice@example.com\r\nSubject: Issue {}\r\n"
                       "Message-ID: <big{}@shop.example>\r\nList-Id: <news.shop.example>\r\n\r\n{}",
        index, index, body);
}

// User and system time of every thread of this process, in ms: on a busy machine the wall time
// mostly measures waiting for a processor, this the work itself.
double cpu_ms()
{
    rusage usage {};
    ::getrusage(RUSAGE_SELF, &usage);
    auto const ms = [](timeval const& t) { return static_cast<double>(t.tv_sec) * 1000.0 + static_cast<double>(t.tv_usec) / 1000.0; };
    return ms(usage.ru_utime) + ms(usage.ru_stime);
}

long page_faults()
{
    rusage usage {};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_minflt + usage.ru_majflt;
}

long peak_rss_kib()
{
    rusage usage {};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// `Reading::Only` leaves the runs out, for a profile of the reading path.
enum class Reading : unsigned char { WithRuns, Only };

int big_mail(int rounds, Reading reading)
{
    welkinor::testing::DovecotServer server;
    if (!server.failure().empty()) {
        std::fprintf(stderr, "dovecot: %s\n", server.failure().c_str());
        return 1;
    }
    std::size_t total = 0;
    for (int i = 1; i <= message_count; ++i) {
        auto const text = big_newsletter(i);
        total += text.size();
        server.seed_inbox("alice@example.com", text, i);
    }
    welkinor::testing::FakeAiProvider provider;
    auto const mailbox = bench_mailbox(server.plain_port());
    welkinor::testing::TempDir folder;
    Runtime runtime;
    auto world = make_triage_world(runtime, welkinor::testing::DataFile::OnDisk, folder.path(), mailbox, provider.base_url());
    if (!world)
        return 1;
    std::vector<double> raw;
    std::vector<double> runs;
    std::vector<double> blocks;
    std::vector<double> raw_cpu;
    std::vector<double> blocks_cpu;
    int runs_per_round = 0;
    for (int round = 0; round < rounds; ++round) {
        // The runs first, so the peak RSS below is theirs.
        (void)world->data->db.with([](Database& db) {
            return db.exec("UPDATE jobs SET state_json = '{}'; DELETE FROM items;");
        });
        auto started = Clock::now();
        runs_per_round = 0;
        for (; reading == Reading::WithRuns;) {
            auto ran = welkinor::testing::run_task(runtime, execute_job_run(runtime, world->approvals, world->job, false), std::chrono::seconds(600));
            if (!ran || ran->is_error() || ran->value().status != "ok") {
                std::fprintf(stderr, "the run failed: %s\n", ran && !ran->is_error() ? ran->value().error.value_or("").c_str() : "no result");
                return 1;
            }
            if (ran->value().summary == "No new mail.")
                break;
            ++runs_per_round;
        }
        runs.push_back(ms_since(started));
        auto const peak = peak_rss_kib();

        started = Clock::now();
        auto cpu_started = cpu_ms();
        auto const fetched = raw_socket_fetch(server.plain_port());
        raw.push_back(ms_since(started));
        raw_cpu.push_back(cpu_ms() - cpu_started);
        if (fetched != total) {
            std::fprintf(stderr, "the raw fetch read %zu of %zu bytes\n", fetched, total);
            return 1;
        }
        // The reading blocks alone, each from the last one's cursor, as the runs read.
        started = Clock::now();
        cpu_started = cpu_ms();
        auto const faults_started = page_faults();
        std::optional<TriageCursor> cursor;
        std::size_t read_bytes = 0;
        for (;;) {
            auto read = welkinor::testing::run_task(runtime, reading_block(runtime, mailbox, cursor), std::chrono::seconds(600));
            if (!read || read->is_error()) {
                std::fprintf(stderr, "a reading block failed\n");
                return 1;
            }
            if (read->value().messages.empty())
                break;
            for (auto const& message : read->value().messages)
                read_bytes += message.bytes.size();
            cursor = read->value().cursor;
        }
        blocks.push_back(ms_since(started));
        blocks_cpu.push_back(cpu_ms() - cpu_started);
        auto const block_faults = page_faults() - faults_started;
        if (read_bytes != total) {
            std::fprintf(stderr, "the reading blocks read %zu of %zu bytes\n", read_bytes, total);
            return 1;
        }
        std::printf("round %d: runs %8.1f ms, reading blocks %8.1f ms (cpu %.1f), raw socket fetch %8.1f ms (cpu %.1f), "
                    "peak RSS after the runs %ld KiB, page faults while reading %ld\n",
            round + 1, runs.back(), blocks.back(), blocks_cpu.back(), raw.back(), raw_cpu.back(), peak, block_faults);
    }
    auto const megabytes = static_cast<double>(total) / (1024.0 * 1024.0);
    std::printf("%d messages, %.1f MiB, %d rounds (median)\n", message_count, megabytes, rounds);
    std::printf("raw socket fetch:                %8.1f ms  %7.1f MiB/s\n", median(raw), megabytes / (median(raw) / 1000.0));
    std::printf("triage runs until no new mail:   %8.1f ms  %7.1f MiB/s  (%.2fx the raw fetch, %d runs with mail)\n", median(runs),
        megabytes / (median(runs) / 1000.0), median(runs) / median(raw), runs_per_round);
    std::printf("reading blocks alone:            %8.1f ms  %7.1f MiB/s  (%.2fx the raw fetch)\n", median(blocks),
        megabytes / (median(blocks) / 1000.0), median(blocks) / median(raw));
    std::printf("processor time (user + system, all threads): reading blocks %.1f ms, raw socket fetch %.1f ms (%.2fx)\n",
        median(blocks_cpu), median(raw_cpu), median(blocks_cpu) / median(raw_cpu));
    std::printf("peak RSS of this process:        %8.1f MiB\n", static_cast<double>(peak_rss_kib()) / 1024.0);
    return 0;
}

}

int main(int argc, char** argv)
{
    if (argc > 1 && std::string(argv[1]) == "big")
        return big_mail(argc > 2 ? std::atoi(argv[2]) : 3, argc > 3 && std::string(argv[3]) == "reading" ? Reading::Only : Reading::WithRuns);
    int const rounds = argc > 1 ? std::atoi(argv[1]) : 9;
    welkinor::testing::DovecotServer server;
    if (!server.failure().empty()) {
        std::fprintf(stderr, "dovecot: %s\n", server.failure().c_str());
        return 1;
    }
    auto const total = seed_bench_inbox(server);
    welkinor::testing::FakeAiProvider provider;
    auto const mailbox = bench_mailbox(server.plain_port());

    welkinor::testing::TempDir folder;
    Runtime runtime;
    auto on_disk = make_triage_world(runtime, welkinor::testing::DataFile::OnDisk, folder.path(), mailbox, provider.base_url());
    auto in_memory = make_triage_world(runtime, welkinor::testing::DataFile::InMemory, folder.path(), mailbox, provider.base_url());
    if (!on_disk || !in_memory)
        return 1;

    std::vector<double> raw;
    std::vector<double> block;
    std::vector<double> reader;
    std::vector<double> whole;
    std::vector<double> memory;
    long run_flushes = 0;
    std::vector<double> flush_ms;
    std::string summary;
    for (int round = 0; round < rounds; ++round) {
        auto started = Clock::now();
        auto fetched = welkinor::testing::run_task(runtime, read_all(runtime, mailbox), std::chrono::seconds(60));
        raw.push_back(ms_since(started));
        if (!fetched || fetched->is_error() || fetched->value() != total) {
            std::fprintf(stderr, "the raw fetch did not read everything\n");
            return 1;
        }

        started = Clock::now();
        auto read = welkinor::testing::run_task(runtime, reading_block(runtime, mailbox), std::chrono::seconds(60));
        block.push_back(ms_since(started));
        if (!read || read->is_error() || read->value().messages.size() != message_count) {
            std::fprintf(stderr, "the reading block did not read everything\n");
            return 1;
        }
        started = Clock::now();
        for (auto const& fetched_message : read->value().messages)
            (void)read_message(fetched_message.uid, fetched_message.bytes, fetched_message.part);
        reader.push_back(ms_since(started));

        // The first run after the reading measurements takes several ms longer whichever data file
        // it has, so the two runs take turns at going first.
        std::optional<TimedRun> on_disk_ms;
        std::optional<TimedRun> in_memory_ms;
        if (round % 2 == 0) {
            on_disk_ms = timed_run(runtime, *on_disk, provider, summary);
            in_memory_ms = timed_run(runtime, *in_memory, provider, summary);
        } else {
            in_memory_ms = timed_run(runtime, *in_memory, provider, summary);
            on_disk_ms = timed_run(runtime, *on_disk, provider, summary);
        }
        if (!on_disk_ms || !in_memory_ms)
            return 1;
        whole.push_back(on_disk_ms->ms);
        memory.push_back(in_memory_ms->ms);
        run_flushes = on_disk_ms->flushes;
        flush_ms.push_back(on_disk_ms->flush_ms);
    }
    auto const megabytes = static_cast<double>(total) / (1024.0 * 1024.0);
    std::printf("%d messages, %.2f MiB, %d rounds (median)\n", message_count, megabytes, rounds);
    std::printf("raw fetch by our IMAP client: %8.2f ms\n", median(raw));
    std::printf("triage run (real, no tidy):   %8.2f ms  (%.2fx the raw fetch)\n", median(whole), median(whole) / median(raw));
    std::printf("  the same run, database in memory: %8.2f ms  (%.2fx)\n", median(memory), median(memory) / median(raw));
    std::printf("  of which, measured alone:\n");
    std::printf("  reading block (sign-in to LOGOUT): %8.2f ms\n", median(block));
    std::printf("  message reader on the 60 mails:   %8.2f ms\n", median(reader));
    std::printf("  the rest in memory (6 sorting + 5 drafting requests, proposals, items, digest): %8.2f ms\n",
        median(memory) - median(block) - median(reader));
    std::printf("  writing the data file (on disk minus in memory): %8.2f ms\n", median(whole) - median(memory));
    std::printf("  flushes to the disk (fsync) per run: %ld, taking %.2f ms\n", run_flushes, median(flush_ms));
    std::printf("run summary: %s\n", summary.c_str());
    return 0;
}
