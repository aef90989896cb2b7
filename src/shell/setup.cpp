#include "shell/setup.h"

#include "data/data_state.h"
#include "data/migrations.h"
#include "data/startup_error.h"
#include "jobs/registry.h"
#include "jobs/scheduler_state.h"
#include "jobs/seed_jobs.h"
#include "platform/folders.h"
#include "platform/secret_store_libsecret.h"
#include "shell/tray.h"

namespace welkinor {

namespace {

constexpr char const* application_id = WELKINOR_APP_ID;

// Approvals that were being sent when the program last stopped go back to waiting.
constexpr std::string_view recover_sending_approvals
    = "UPDATE approvals SET status = 'pending', decided_at = NULL, decided_via = NULL,\n"
      "             error = 'Welkinor stopped while sending this. Check your Sent folder before approving it again.'\n"
      "             WHERE status = 'sending'";

Result<std::filesystem::path> choose_data_folder(LaunchOptions const& options)
{
    if (options.is_smoke_run())
        return *options.smoke_folder / "data";
    return data_folder_location(application_id);
}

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

std::string secret_service_name(LaunchOptions const& options)
{
    std::string service = application_id;
    if (options.is_smoke_run())
        service += ".smoke";
    return service;
}

Result<void> setup_app(DesktopApplication& application, LaunchOptions const& options)
{
    // 1. The version text.
    auto const version = application.version();

    // 2. The data folder. (Smoke mode: the smoke state is built first, here, once smoke mode lands.)
    auto const folder = TRY(choose_data_folder(options));

    // 3. Created when missing; a failure shows as a failed open below, which falls back to memory.
    (void)create_private_folder(folder);

    // 4. The database, or memory with the start-up error.
    auto opened = TRY(open_data_file(folder));

    // 5. The data state.
    auto data = new_data_state(folder, std::make_shared<LibsecretStore>(secret_service_name(options)),
        std::move(opened.database), std::move(opened.startup_error));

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

    // 17. The update state: the update-check step.

    // 18. Hand the state objects to the application.
    application.state().manage(data);
    application.state().manage(scheduler);

    if (!options.is_smoke_run()) {
        // 19.1-2. The update check task: the update-check step.
        // 19.3. The tray; without it the person could never quit.
        TRY(build_tray(application, application_id));
        // 19.4.
        if (options.window == WindowAtStart::Shown)
            application.show_main_window();
        return {};
    }

    // 20.1. Smoke mode: the tray, whose failure the smoke checks report.
    [[maybe_unused]] bool const tray_built = !build_tray(application, application_id).is_error();
    // 20.2-3. The smoke state and the smoke task: the smoke-mode step.
    // 20.4. The window opens whatever the command line says.
    application.show_main_window();
    return {};
}

}
