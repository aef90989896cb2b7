#include "app/state_objects.h"

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "data/migrations.h"
#include "data/connection_secrets_at_start.h"
#include "data/startup_error.h"
#include "jobs/scheduler.h"
#include "jobs/seed_jobs.h"
#include "mail/email_sender.h"
#include "mail/mail_trust.h"
#include "mail/owed_sent_copies.h"
#include "mail/sent_copy_queue.h"
#include "mcp/mcp_server.h"
#include "phone/ntfy_connection.h"
#include "phone/ntfy_notifier.h"
#include "phone/telegram_notifier.h"
#include "phone/telegram_poller.h"
#include "platform/folders.h"

namespace welkinor {

namespace {

// Approvals that were being sent when the program last stopped go back to waiting.
constexpr std::string_view recover_sending_approvals
    = "UPDATE approvals SET status = 'pending', decided_at = NULL, decided_via = NULL,\n"
      "             error = 'Welkinor stopped while sending this. Check your Sent folder before approving it again.'\n"
      "             WHERE status = 'sending'";

struct OpenedDatabase {
    Database database;
    std::optional<std::string> startup_error;
};

Result<OpenedDatabase> open_data_file(std::filesystem::path const& folder)
{
    auto file = open_database(folder / "welkinor.db");
    if (!file.is_error())
        return OpenedDatabase { file.release_value(), std::nullopt };
    auto memory = open_memory_database();
    if (memory.is_error())
        return Error::format("in-memory SQLite: {}", memory.error().text);
    return OpenedDatabase { memory.release_value(), startup_error_text(file.error().text) };
}

}

Result<StateObjects> build_state_objects(Application& app, std::filesystem::path const& folder,
    std::shared_ptr<SecretStore> secrets, LinkOpener opener, SchedulerLoop loop)
{
    // The numbers are the start's steps, as setup lists them.

    // 3. Created when missing; a failure shows as a failed open below, which falls back to memory.
    (void)create_private_folder(folder);

    // 4. The database, or memory with the start-up error.
    auto opened = TRY(open_data_file(folder));

    // 5. The data state.
    auto data = new_data_state(folder, std::move(secrets), std::move(opened.database), std::move(opened.startup_error));
    //    Then, in a task of their own, the secrets that earlier versions stored under names of
    //    an earlier form move to names of their own, and the entries this file's changes noted
    //    and left behind (a removal or a move that a stop cut off) leave the keyring; a failure
    //    is a warn row.
    start_settling_connection_secrets(app.runtime(), data);

    // 6. The job registry; a definition that does not read stops the start.
    auto jobs = TRY(builtin_jobs());

    // 7. Sends cut off by an earlier stop go back to waiting; a failure changes nothing.
    data->db.with([](Database& database) { (void)database.execute(recover_sending_approvals); });

    // 8. The approvals state, with no senders and no notifiers yet.
    auto approvals = new_approvals_state(app.runtime(), data, job_names(jobs));
    // 9. The phone notifiers: the Telegram one first, then ntfy. Only the test host hands over
    //    another Bot API base (before this step); the program speaks to Telegram's own.
    auto const endpoint = app.state().find<TelegramEndpoint>();
    auto telegram = std::make_shared<TelegramNotifier>(app.runtime(), data,
        endpoint ? endpoint->api_base : std::string(telegram_default_api_base));
    auto ntfy = std::make_shared<NtfyNotifier>(app.runtime(), data);
    register_notifier(*approvals, telegram);
    register_notifier(*approvals, ntfy);
    // 10. The email sender under "email". Only the test host hands over trust anchors (before
    //     this step); the program trusts the system's roots alone.
    //     Its Sent copies are counted while they are filed, so that quit can wait for them, and
    //     the copies an earlier stop cut off are filed now, in the one queue the sender's copies
    //     wait in: one filing session per mailbox.
    EmailSendOptions sending(std::make_shared<SentCopyQueue>());
    if (auto const trust = app.state().find<MailTrust>())
        sending.tls = trust->tls;
    auto const copies_in_flight = std::make_shared<SentCopiesInFlight>();
    sending.in_flight = copies_in_flight;
    register_sender(*approvals, "email", std::make_shared<EmailSender>(app.runtime(), data, sending));
    start_filing_copies_owed_from_before(app.runtime(), data, std::move(sending));
    // 11. The Telegram poller, after the notifiers and senders it decides through. The test host
    //     runs it too: the phone card pairs through it.
    (void)start_telegram_poller(app.runtime(), telegram, approvals);

    // 12. The scheduler state.
    auto scheduler = new_scheduler_state(data, approvals, job_map(jobs));
    // 13. Missing job rows (switched off) and runs left running; failures stay inside.
    seed_jobs(*scheduler);
    // 14. The scheduler loop, after the job rows exist: its first pass sees them.
    if (loop == SchedulerLoop::Started)
        start_scheduler_loop(app.runtime(), scheduler);

    // 15. The connector's state; an ask brings the window forward and tells the page.
    auto mcp = new_mcp_state(app.runtime(), folder, data, approvals, scheduler);
    mcp->notify.set([&app] {
        app.show_main_window();
        (void)app.emit("mcp-ask", nullptr);
    });
    // 16. The connector starts when it is switched on.
    start_mcp_at_launch(mcp);

    // 17. The update state, and the opener on its own for the commands that save a file and
    //     open it and for the Microsoft sign-in, which opens the browser.
    auto saved_file_opener = std::make_shared<LinkOpener>(opener);
    auto update = make_update_state(app.version(), std::move(opener));

    // 18. Hand the state objects to the application.
    app.state().manage(mcp);
    app.state().manage(data);
    app.state().manage(scheduler);
    app.state().manage(approvals);
    app.state().manage(update);
    app.state().manage(telegram);
    app.state().manage(ntfy);
    app.state().manage(std::make_shared<NtfyTopicSuggestion>());
    app.state().manage(saved_file_opener);
    app.state().manage(copies_in_flight);

    return StateObjects { std::move(data), std::move(jobs), std::move(approvals), std::move(scheduler),
        std::move(update), std::move(telegram), std::move(mcp) };
}

}
