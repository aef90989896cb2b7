/*
 * Carries out the smoke run's connection and dry-run section and reads its config. smoke_dry_run
 * adds the AI connection with both roles, then the test mailbox, each on the blocking pool. It
 * then runs inbox triage once through run_triage_dry_run, removes the mailbox and counts the run's
 * dry-run approvals as drafts. read_smoke_config_file and read_smoke_config turn config.json into
 * a SmokeConfig. find_inbox_triage_job picks the job out of the list that the caller's
 * JobListSource builds.
 */
#include "app/smoke_dry_run.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <utility>

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include "ai/ai_connections.h"
#include "ai/ai_settings.h"
#include "approvals/approval.h"
#include "core/json.h"
#include "data/connections.h"
#include "mail/mail_config.h"

namespace welkinor {

namespace {

// The test servers run on this computer; the mailbox speaks plain text to them.
MailConfig smoke_mail_config(SmokeConfig const& config)
{
    MailConfig mail;
    mail.preset = "other";
    mail.email = config.email;
    mail.username = config.email;
    mail.display_name = "Smoke Test";
    // Both servers are reached on the loopback address at the ports config.json names, so the test
    // servers must listen on this computer.
    mail.imap = { "127.0.0.1", config.imap_port, Security::Plain };
    mail.smtp = { "127.0.0.1", config.smtp_port, Security::Plain };
    mail.auth = MailAuth::Password;
    return mail;
}

Result<void> connect_ai(DataState& data, std::string const& base_url)
{
    // One connection serves both roles, each pointed at it with the model name smoke_model. If
    // storing the Fast role fails, the Strong role is never tried.
    auto const id = TRY(create_ai_connection(data, "custom", smoke_ai_name, base_url, std::nullopt));
    for (auto const role : { AiRole::Fast, AiRole::Strong })
        TRY(store_ai_role(data, role, RoleChoice { id, std::string(smoke_model) }));
    return ok();
}

// The run's own dry-run approvals of the job, the drafts it would have sent.
Result<std::uint64_t> count_dry_run_drafts(DataState& data, std::int64_t run_id)
{
    // Approvals are loaded for the triage job only. The count then keeps those from this run that
    // are marked dry_run, so approvals from earlier runs of the same job are left out.
    auto const approvals = TRY(load_approvals(data, std::nullopt, std::string(inbox_triage_id)));
    return static_cast<std::uint64_t>(std::count_if(approvals.begin(), approvals.end(),
        [&](Approval const& approval) { return approval.run_id == run_id && approval.dry_run; }));
}

// Built anew for the run, as a start would build it. The run is made directly, beside the
// scheduler's one-run-per-job guard.
asio::awaitable<Result<RunSummary>> run_triage_dry_run(
    Runtime& runtime, std::shared_ptr<ApprovalsState> approvals, JobListSource jobs, RunLimits limits)
{
    // An empty JobListSource gives the same error text as a registry without the job, so both
    // cases read alike in the report.
    auto listed = jobs ? jobs() : Result<JobList>(Error { "inbox triage is missing" });
    if (listed.is_error())
        co_return listed.release_error();
    auto const job = CO_TRY(find_inbox_triage_job(listed.value()));
    auto running = execute_job_run(runtime, std::move(approvals), job, true, limits);
    co_return co_await std::move(running);
}

}

Result<SmokeConfig> read_smoke_config(std::string_view text)
{
    // Fields are only registered on the record below. Nothing is checked until record.read, whose
    // fault is returned unchanged.
    auto const document = TRY(json::parse_record(text));
    SmokeConfig config;
    auto record = document.record();
    record.field("email", config.email)
        .custom("password",
            [&config](json::Record const& member) -> Result<void> {
                // The reader's own fault would quote the value.
                if (!member.value().is_string())
                    return member.fault("invalid type for `password`, expected a string");
                config.password = member.value().get<std::string>();
                return ok();
            })
        .field("imap_port", config.imap_port)
        .field("smtp_port", config.smtp_port)
        .field("ai_base_url", config.ai_base_url);
    TRY(record.read("struct SmokeConfig"));
    return config;
}

Result<std::string> read_smoke_config_file(std::filesystem::path const& path)
{
    // The lambda reads errno when it is called. It must therefore run before close, which can
    // change errno; that is why the read-failure path builds its error before closing.
    auto const failure = [] { return Error::format("{} (os error {})", std::strerror(errno), errno); };
    int const file = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (file < 0)
        return failure();
    std::string text;
    char buffer[4096];
    for (;;) {
        auto const got = ::read(file, buffer, sizeof buffer);
        // A read cut off by a signal is retried rather than reported as a failure.
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            auto const error = failure();
            ::close(file);
            return error;
        }
        // A return of zero is end of file, so an empty file yields empty text.
        if (got == 0)
            break;
        text.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(file);
    return text;
}

Result<std::shared_ptr<JobDef const>> find_inbox_triage_job(JobList const& jobs)
{
    auto const found
        = std::find_if(jobs.begin(), jobs.end(), [](auto const& job) { return job && job->id == inbox_triage_id; });
    if (found == jobs.end())
        return Error { "inbox triage is missing" };
    return *found;
}

asio::awaitable<Result<SmokeDryRun>> smoke_dry_run(Runtime& runtime, std::shared_ptr<ApprovalsState> approvals,
    SmokeConfig config, JobListSource jobs, RunLimits limits)
{
    // The connections and the count use the same DataState that the approvals state holds, so the
    // run sees the mailbox added here.
    auto const data = approvals->data;
    // Database and keyring calls block: they go to the blocking pool.
    auto connecting = run_blocking(runtime, [data, base_url = config.ai_base_url] { return connect_ai(*data, base_url); });
    auto const connected = co_await std::move(connecting);
    if (connected.is_error())
        co_return connected.error();

    auto const mail_json = mail_config_json(smoke_mail_config(config));
    // The password is moved into the task that stores the connection, and config.password is not
    // used after this.
    auto adding = run_blocking(runtime, [data, email = config.email, mail_json, password = std::move(config.password)] {
        return add_connection(*data, "mail", email, mail_json, password);
    });
    auto const added = co_await std::move(adding);
    if (added.is_error())
        co_return added.error();
    auto const mailbox = added.value();

    // From here the mailbox is removed again whatever the run gives. Only the smoke run's own
    // time limit, abandoning it all, leaves it (and its secret, under the smoke run's keyring
    // service) behind.
    auto running = run_triage_dry_run(runtime, approvals, std::move(jobs), limits);
    auto run = co_await std::move(running);
    // Removal runs before the run's outcome is looked at. If both the run and the removal fail,
    // the run's error is returned and the removal's is dropped.
    auto removing = run_blocking(runtime, [data, mailbox] { return remove_connection_and_roles(*data, mailbox); });
    auto const removed = co_await std::move(removing);
    if (run.is_error())
        co_return run.release_error();
    if (removed.is_error())
        co_return removed.error();

    // Drafts are counted only after a successful run and removal, using the id of the run just
    // made.
    auto counting = run_blocking(runtime, [data, id = run->id] { return count_dry_run_drafts(*data, id); });
    auto const drafts = co_await std::move(counting);
    if (drafts.is_error())
        co_return drafts.error();
    co_return SmokeDryRun { run->status, run->summary, run->error, drafts.value() };
}

}
