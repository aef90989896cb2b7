#pragma once

// The running program as command bodies, setup and tasks see it: the GApplication with its
// "open" and "quit" actions (reachable over the session bus too), the window process and the tray
// icon. It links no toolkit: the window lives in a process of its own.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <gio/gio.h>

#include "app/application.h"
#include "core/runtime.h"
#include "platform/link_opener.h"
#include "shell/window_process.h"
#include "tray/tray_icon.h"

namespace welkinor {

// How the application handle hands a page call to the command dispatch.
using Dispatch = std::function<bool(Application&, Invocation)>;

class DesktopApplication final : public Application {
public:
    // Adds the "open" and "quit" actions to `g_application`. Page calls from `window` (which may
    // have started already) go through the page-call router to `dispatch`.
    DesktopApplication(GApplication* g_application, Runtime& runtime, std::string version, Dispatch dispatch,
        LinkOpener opener, std::unique_ptr<WindowProcess> window);
    ~DesktopApplication() override;

    std::string version() const override { return m_version; }
    Runtime& runtime() override { return m_runtime; }
    void show_main_window() override;
    Result<void> emit(std::string_view event, json::OrderedJson payload) override;
    void exit(int code) override;

    GApplication* g_application() const { return m_g_application; }
    LinkOpener const& link_opener() const { return m_opener; }
    // The code the process ends with, once an exit was asked for.
    std::optional<int> exit_code() const { return m_exit_code; }

    // show_main_window for a launch with its token (empty when it had none), on the main loop.
    void present_window(std::string startup_token);
    // The same at once instead of on the main loop's next turn. Main thread.
    void present_window_now(std::string const& startup_token);
    // Ends the window process, if one runs. Main thread.
    void close_window() { m_window->close(); }
    // Keeps the tray icon for the life of the process. Main thread.
    void keep_tray_icon(TrayIcon icon);
    // The token a panel provided for the tray icon's activation, for the "open" it triggers next.
    void set_tray_activation_token(std::string token) { m_tray_token = std::move(token); }

private:
    GApplication* m_g_application;
    Runtime& m_runtime;
    std::string m_version;
    LinkOpener m_opener;
    Dispatch m_dispatch;
    std::unique_ptr<WindowProcess> m_window;
    std::optional<TrayIcon> m_tray_icon;
    std::optional<int> m_exit_code;
    std::string m_tray_token;
};

}
