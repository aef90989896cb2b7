/*
 * Answers the page's first call with the program's version, its data folder and whether a tray
 * host is present.
 */
#include "app/core_info.h"

#include "app/smoke_state.h"
#include "platform/folders.h"
#include "platform/system.h"
#include "platform/tray_host.h"

namespace welkinor {

Result<json::OrderedJson> core_info(Application& app)
{
    std::filesystem::path data_dir;
    // A smoke run uses its own folder, and the flag stored here is what wait_for_window in the
    // smoke checks polls for.
    if (auto smoke = app.state().find<SmokeState>()) {
        smoke->window_called.store(true);
        data_dir = smoke->data_folder();
    } else {
        auto location = data_folder_location(application_id());
        if (location.is_error())
            return Error { "unknown path" };
        data_dir = location.release_value();
    }
    return json::OrderedJson {
        { "version", app.version() },
        { "dataDir", data_dir.string() },
        { "tray", find_tray_host() == TrayHost::Present },
    };
}

}
