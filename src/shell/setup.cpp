#include "shell/setup.h"

#include "app/smoke.h"
#include "app/smoke_state.h"
#include "app/state_objects.h"
#include "app/update_check.h"
#include "core/runtime.h"
#include "data/data_state.h"
#include "data/database.h"
#include "data/export_archive.h"
#include "platform/folders.h"
#include "platform/secret_store_libsecret.h"
#include "platform/system.h"
#include "shell/tray.h"

namespace welkinor {

namespace {

// Work files of exports that a stop cut off. Off the start's path, since the Downloads folder may
// be large or slow, and under the data file's lock, so it never meets an export begun meanwhile.
asio::awaitable<void> remove_cut_off_exports(
    Runtime& runtime, std::shared_ptr<DataState> data, std::filesystem::path downloads)
{
    auto removing = run_blocking(runtime, [data, downloads] {
        data->db.with([&](Database&) { (void)remove_export_leftovers(downloads); });
    });
    co_await std::move(removing);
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
        // The window process started before the setup step (run_app), unless "--minimized".
        folder = TRY(data_folder_location(application_id()));
    }

    // 3-18. Shared with the test host, in this order: 3 the folder made when missing, 4 the
    //       database (or memory with the start-up error), 5 the data state and the sweep of
    //       secrets whose connection is gone, 6 the job registry, 7 cut-off sends back to
    //       waiting, 8 the approvals state, 9-11 notifiers, email sender and poller, 12 the
    //       scheduler state, 13 its job rows, 14 the scheduler loop, 15-16 the connector, 17 the
    //       update state, 18 the hand-over to the application.
    //       A smoke run never reaches a real installation's secrets.
    auto const keyring_service = smoke ? smoke_keyring_service() : std::string(application_id());
    auto const objects = TRY(build_state_objects(
        application, folder, std::make_shared<LibsecretStore>(keyring_service), application.link_opener(),
        SchedulerLoop::Started));

    if (!smoke) {
        // A smoke run leaves the person's Downloads folder alone.
        if (auto downloads = downloads_folder_location(); !downloads.is_error())
            spawn(application.runtime(), "removing cut-off exports",
                remove_cut_off_exports(application.runtime(), objects.data, downloads.release_value()));
        // 19.1-2. The update check: at once, then a day after each check. None in smoke mode.
        start_update_check(application, objects.update, manifest_address_from_environment());
        // 19.3. The tray; without it the person could never quit.
        TRY(build_tray(application, std::string(application_id())));
        return {};
    }

    // 20.1. Smoke mode: the tray, whose failure the smoke checks report.
    auto const tray = build_tray(application, std::string(application_id())).is_error() ? TrayBuilt::No : TrayBuilt::Yes;
    // 20.2. From here on core_info can tell the run that the page reached the core.
    application.state().manage(smoke);
    // 20.3. The self-test; it ends the process.
    spawn(application.runtime(), "smoke test", smoke_task(application, smoke, objects.data, objects.approvals, tray));
    // 20.4. The window opens whatever the command line says.
    application.show_main_window();
    return {};
}

}
