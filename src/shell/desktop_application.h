#pragma once

// The running program as command bodies, setup and tasks see it, on GTK: the GtkApplication with
// its "open" and "quit" actions (reachable over the session bus too), the main window and the
// tray icon.

#include <memory>
#include <optional>
#include <string>

#include <gtk/gtk.h>

#include "app/application.h"
#include "core/runtime.h"
#include "platform/link_opener.h"
#include "shell/app_context.h"
#include "shell/main_window.h"
#include "tray/tray_icon.h"

namespace welkinor {

// How the application handle hands a page call to the command dispatch.
using Dispatch = std::function<bool(Application&, Invocation)>;

class DesktopApplication final : public Application {
public:
    // Adds the "open" and "quit" actions to `gtk_application`. `context` must outlive this.
    DesktopApplication(GtkApplication* gtk_application, Runtime& runtime, AppContext const& context, std::string version,
        Dispatch dispatch, LinkOpener opener);
    ~DesktopApplication() override;

    std::string version() const override { return m_version; }
    Runtime& runtime() override { return m_runtime; }
    void show_main_window() override;
    Result<void> emit(std::string_view event, json::OrderedJson payload) override;
    void exit(int code) override;

    GtkApplication* gtk_application() const { return m_gtk_application; }
    LinkOpener const& link_opener() const { return m_opener; }
    // The code the process ends with, once an exit was asked for.
    std::optional<int> exit_code() const { return m_exit_code; }

    // Keeps the tray icon for the life of the process. Main thread.
    void keep_tray_icon(TrayIcon icon);
    // Main thread; for tests.
    MainWindow& main_window() { return *m_window; }

private:
    GtkApplication* m_gtk_application;
    Runtime& m_runtime;
    std::string m_version;
    LinkOpener m_opener;
    std::unique_ptr<MainWindow> m_window;
    std::optional<TrayIcon> m_tray_icon;
    std::optional<int> m_exit_code;
};

}
