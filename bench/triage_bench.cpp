// An inbox triage run over 60 new mails of about 20 KB against a local Dovecot and a fake AI
// provider that answers at once, beside a raw fetch of the same mails by our IMAP client in the
// same process. Run from a Release build:
//   build-release/bench/welkinor_triage_bench [rounds]
// The mails come from a person, so every one goes through the sorting requests. Besides the two
// totals it times the run's own pieces (the reading block, the message reader on the 60 mails)
// so the rest of the run's time can be placed.

#include <algorithm>
#include <filesystem>
#include <memory>
#include <optional>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench_mail.h"
#include "data/connections.h"
#include "jobs/inbox_triage/inbox_triage.h"
#include "jobs/inbox_triage/reading_block.h"
#include "jobs/job_runs.h"
#include "jobs/registry.h"
#include "jobs/seed_jobs.h"
#include "mail/imap_connect.h"
#include "mail/mail_config.h"
#include "support/data_state_fixture.h"
#include "support/dovecot_server.h"
#include "support/fake_ai_provider.h"
#include "support/run_task.h"
#include "support/temp_dir.h"

using namespace welkinor;
using Clock = std::chrono::steady_clock;

namespace {

using namespace welkinor::bench;

double ms_since(Clock::time_point start) { return std::chrono::duration<double, std::milli>(Clock::now() - start).count(); }

// The run's reading session alone: sign-in, the reading block from no cursor, LOGOUT.
asio::awaitable<MailResult<NewMail>> reading_block(Runtime& runtime, Mailbox mailbox)
{
    auto opening = open_imap_session(runtime, std::move(mailbox));
    auto opened = co_await std::move(opening);
    if (opened.is_error())
        co_return opened.release_error();
    auto reading = read_new_mail(*opened.value(), std::nullopt, std::chrono::system_clock::now());
    auto mail = co_await std::move(reading);
    auto leaving = opened.value()->logout();
    (void)co_await std::move(leaving);
    co_return mail;
}

// The jobs, the mailbox and both AI roles on one data state.
struct World {
    std::shared_ptr<DataState> data;
    std::shared_ptr<ApprovalsState> approvals;
    std::shared_ptr<JobDef> job;
};

std::optional<World> make_world(Runtime& runtime, welkinor::testing::DataFile file, std::filesystem::path const& folder, Mailbox const& mailbox,
    std::string const& provider_url)
{
    auto jobs = builtin_jobs();
    if (jobs.is_error()) {
        std::fprintf(stderr, "%s\n", jobs.error().text.c_str());
        return std::nullopt;
    }
    World world;
    world.data = welkinor::testing::make_test_data_state(folder, file);
    world.approvals = new_approvals_state(runtime, world.data, job_names(jobs.value()));
    auto scheduler = new_scheduler_state(world.data, world.approvals, job_map(jobs.value()));
    seed_jobs(*scheduler);
    (void)add_connection(*world.data, "mail", "Alice", mail_config_json(mailbox.config), mailbox.secret);
    auto const ai = add_connection(
        *world.data, "ai", "AI", fmt::format(R"({{"preset":"custom","baseUrl":"{}"}})", provider_url), std::nullopt);
    if (ai.is_error())
        return std::nullopt;
    for (char const* role : { "fast", "strong" }) {
        (void)world.data->db.with([&](Database& db) {
            return db.execute("INSERT INTO settings(key, value) VALUES (?1, ?2)", fmt::format("ai.role.{}", role),
                fmt::format(R"({{"connectionId":{},"model":"fake"}})", ai.value()));
        });
    }
    world.job = std::make_shared<JobDef>(*scheduler->jobs.at("inbox-triage"));
    world.job->runner = new_inbox_triage_runner();
    return world;
}

// One real run from scratch (so the same 60 mails are read and nothing was drafted before), with
// six sorting answers (the first mail of each batch wants a reply) and five drafts scripted.
std::optional<double> timed_run(Runtime& runtime, World& world, welkinor::testing::FakeAiProvider& provider, std::string& summary)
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
    auto const started = Clock::now();
    auto ran = welkinor::testing::run_task(runtime, execute_job_run(runtime, world.approvals, world.job, false), std::chrono::seconds(120));
    auto const ms = ms_since(started);
    if (!ran || ran->is_error() || ran->value().status != "ok") {
        std::fprintf(stderr, "the run failed: %s\n", ran && !ran->is_error() ? ran->value().error.value_or("").c_str() : "no result");
        return std::nullopt;
    }
    summary = ran->value().summary.value_or("");
    return ms;
}

}

int main(int argc, char** argv)
{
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
    auto on_disk = make_world(runtime, welkinor::testing::DataFile::OnDisk, folder.path(), mailbox, provider.base_url());
    auto in_memory = make_world(runtime, welkinor::testing::DataFile::InMemory, folder.path(), mailbox, provider.base_url());
    if (!on_disk || !in_memory)
        return 1;

    std::vector<double> raw;
    std::vector<double> block;
    std::vector<double> reader;
    std::vector<double> whole;
    std::vector<double> memory;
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

        auto const on_disk_ms = timed_run(runtime, *on_disk, provider, summary);
        auto const in_memory_ms = timed_run(runtime, *in_memory, provider, summary);
        if (!on_disk_ms || !in_memory_ms)
            return 1;
        whole.push_back(*on_disk_ms);
        memory.push_back(*in_memory_ms);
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
    std::printf("run summary: %s\n", summary.c_str());
    return 0;
}
