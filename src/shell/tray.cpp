/*
 * Starts the tray icon on the application's bus connection, keeps it in the application, and
 * stores each activation token the icon passes on.
 */
#include "shell/tray.h"

#include "tray/tray_icon.h"

namespace welkinor {

Result<void> build_tray(DesktopApplication& application, std::string const& icon_name)
{
    application.keep_tray_icon(TRY(start_tray(application.g_application(), icon_name, TrayTimings {},
        [&application](std::string const& token) { application.set_tray_activation_token(token); })));
    return {};
}

}
