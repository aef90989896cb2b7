#include "shell/setup.h"

#include "app/smoke.h"
#include "app/smoke_state.h"
#include "core/runtime.h"
#include "app/update_check.h"
#include "app/update_state.h"
#include "data/data_state.h"
#include "data/migrations.h"
#include "data/startup_error.h"
#include "jobs/registry.h"
#include "jobs/scheduler_state.h"
#include "jobs/seed_jobs.h"
#include "platform/folders.h"
#include "platform/secret_store_libsecret.h"
#include "platform/system.h"
#include "shell/tray.h"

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

Result<void> setup_app(DesktopApplication& application, LaunchOptions const& options)
{
    // 1. The version text.
    auto const version = application.version();

    // 2. The data folder. A smoke run's state comes first: its folder holds the run's data.
    std::shared_ptr<SmokeState> smoke;
    std::filesystem::path folder;
    if (options.is_smoke_run()) {
        smoke = new_smoke_state(*options.smoke_folder, version);
        folder = smoke->data_folder();
    } else {
        folder = TRY(data_folder_location(application_id()));
    }

    // 3. Created when missing; a failure shows as a failed open below, which falls back to memory.
    (void)create_private_folder(folder);

    // 4. The database, or memory with the start-up error.
    auto opened = TRY(open_data_file(folder));

    // 5. The data state. A smoke run never reaches a real installation's secrets.
    auto const keyring_service = smoke ? smoke_keyring_service() : std::string(application_id());
    auto data = new_data_state(folder, std::make_shared<LibsecretStore>(keyring_service), std::move(opened.database),
        std::move(opened.startup_error));

    // 6. The job registry; a definition that does not read stops the start. The job-names map
    //    from it goes to the approvals state with the approvals step.
    auto const jobs = TRY(builtin_jobs());

    // 7. Sends cut off by an earlier stop go back to waiting; a failure changes nothing.
    data->db.with([](Database& database) { (void)database.execute(recover_sending_approvals); });

    // 8-11. The approvals state, the Telegram and ntfy notifiers, the email sender and the
    //       Telegram poller: the approvals, notifier and mail steps.

    // 12. The scheduler state.
    auto scheduler = new_scheduler_state(data, job_map(jobs));
    // 13. Missing job rows (switched off) and runs left running; failures stay inside.
    seed_jobs(*scheduler);
    // 14. The scheduler loop: the scheduler step.

    // 15-16. The connector's state and its start task: the connector step.

    // 17. The update state.
    auto update = make_update_state(version, application.link_opener());

    // 18. Hand the state objects to the application.
    application.state().manage(data);
    application.state().manage(scheduler);
    application.state().manage(update);

    if (!smoke) {
        // 19.1-2. The update check: at once, then a day after each check. None in smoke mode.
        start_update_check(application, update, manifest_address_from_environment());
        // 19.3. The tray; without it the person could never quit.
        TRY(build_tray(application, std::string(application_id())));
        // 19.4.
        if (options.window == WindowAtStart::Shown)
            application.show_main_window();
        return {};
    }

    // 20.1. Smoke mode: the tray, whose failure the smoke checks report.
    auto const tray = build_tray(application, std::string(application_id())).is_error() ? TrayBuilt::No : TrayBuilt::Yes;
    // 20.2. From here on core_info can tell the run that the page reached the core.
    application.state().manage(smoke);
    // 20.3. The self-test; it ends the process. (The approvals state joins its arguments with
    //       the approvals step.)
    std::vector<std::string> job_ids;
    for (auto const& job : jobs)
        job_ids.push_back(job->id);
    spawn(application.runtime(), "smoke test",
        smoke_task(application, smoke, data, tray, [job_ids = std::move(job_ids)] { return job_ids; }));
    // 20.4. The window opens whatever the command line says.
    application.show_main_window();
    return {};
}

}
