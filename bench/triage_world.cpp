/*
 * Builds the benchmark's inbox triage setup: the built-in jobs, a test data state with approvals
 * and a seeded scheduler, a mail connection and an AI connection to the given provider, then its
 * own copy of the inbox-triage job. `reading_block` runs a single IMAP session: sign in, read new
 * mail from the cursor, log out.
 */
#include "triage_world.h"

#include <cstdio>

#include <fmt/format.h>

#include "data/connections.h"
#include "jobs/inbox_triage/inbox_triage.h"
#include "jobs/registry.h"
#include "jobs/scheduler_state.h"
#include "jobs/seed_jobs.h"
#include "mail/imap_connect.h"

namespace welkinor::bench {

std::optional<TriageWorld> make_triage_world(Runtime& runtime, testing::DataFile file, std::filesystem::path const& folder,
    Mailbox const& mailbox, std::string const& provider_url)
{
    auto jobs = builtin_jobs();
    if (jobs.is_error()) {
        std::fprintf(stderr, "%s\n", jobs.error().text.c_str());
        return std::nullopt;
    }
    TriageWorld world;
    world.data = testing::make_test_data_state(folder, file);
    world.approvals = new_approvals_state(runtime, world.data, job_names(jobs.value()));
    auto scheduler = new_scheduler_state(world.data, world.approvals, job_map(jobs.value()));
    seed_jobs(*scheduler);
    (void)add_connection(*world.data, "mail", "Alice", mail_config_json(mailbox.config), mailbox.secret);
    auto const ai = add_connection(
        *world.data, "ai", "AI", fmt::format(R"({{"preset":"custom","baseUrl":"{}"}})", provider_url), std::nullopt);
    if (ai.is_error()) {
        std::fprintf(stderr, "the AI connection: %s\n", ai.error().text.c_str());
        return std::nullopt;
    }
    // Both the fast and strong roles point at the one AI connection with model "fake"; the insert
    // results are ignored.
    for (char const* role : { "fast", "strong" }) {
        (void)world.data->db.with([&](Database& db) {
            return db.execute("INSERT INTO settings(key, value) VALUES (?1, ?2)", fmt::format("ai.role.{}", role),
                fmt::format(R"({{"connectionId":{},"model":"fake"}})", ai.value()));
        });
    }
    // Copies the scheduler's definition, so setting the runner below leaves the scheduler's entry
    // unchanged; `at` throws if the job is missing.
    world.job = std::make_shared<JobDef>(*scheduler->jobs.at("inbox-triage"));
    world.job->runner = new_inbox_triage_runner();
    return world;
}

boost::asio::awaitable<MailResult<NewMail>> reading_block(Runtime& runtime, Mailbox mailbox, std::optional<TriageCursor> cursor)
{
    auto opening = open_imap_session(runtime, std::move(mailbox));
    auto opened = co_await std::move(opening);
    if (opened.is_error())
        co_return opened.release_error();
    auto reading = read_new_mail(*opened.value(), cursor, std::chrono::system_clock::now());
    auto mail = co_await std::move(reading);
    // Logout runs whether or not the read failed, its result is ignored, and the read's result is
    // returned.
    auto leaving = opened.value()->logout();
    (void)co_await std::move(leaving);
    co_return mail;
}

}
