#include "shell/desktop_application.h"

#include "shell/main_loop.h"

namespace welkinor {

namespace {

void add_action(GtkApplication* gtk_application, char const* name, void (*activate)(GSimpleAction*, GVariant*, gpointer),
    gpointer data)
{
    GSimpleAction* action = g_simple_action_new(name, nullptr);
    g_signal_connect(action, "activate", G_CALLBACK(activate), data);
    g_action_map_add_action(G_ACTION_MAP(gtk_application), G_ACTION(action));
    g_object_unref(action);
}

}

DesktopApplication::DesktopApplication(GtkApplication* gtk_application, Runtime& runtime, AppContext const& context,
    std::string version, Dispatch dispatch, LinkOpener opener)
    : m_gtk_application(gtk_application)
    , m_runtime(runtime)
    , m_version(std::move(version))
    , m_opener(std::move(opener))
{
    m_window = std::make_unique<MainWindow>(gtk_application, context,
        [this, dispatch = std::move(dispatch)](Invocation invocation) { return dispatch(*this, std::move(invocation)); },
        m_opener);
    add_action(gtk_application, "open", [](GSimpleAction*, GVariant*, gpointer data) {
        static_cast<DesktopApplication*>(data)->show_main_window();
    }, this);
    add_action(gtk_application, "quit", [](GSimpleAction*, GVariant*, gpointer data) {
        static_cast<DesktopApplication*>(data)->exit(0);
    }, this);
}

DesktopApplication::~DesktopApplication()
{
    g_action_map_remove_action(G_ACTION_MAP(m_gtk_application), "open");
    g_action_map_remove_action(G_ACTION_MAP(m_gtk_application), "quit");
}

void DesktopApplication::show_main_window()
{
    post_to_main_loop([this] { m_window->show(); });
}

Result<void> DesktopApplication::emit(std::string_view event, json::OrderedJson payload)
{
    post_to_main_loop([this, name = std::string(event), payload = std::move(payload)] { m_window->emit(name, payload); });
    return {};
}

void DesktopApplication::exit(int code)
{
    post_to_main_loop([this, code] {
        // The first exit decides the code; quitting ends the loop even while it is held.
        if (!m_exit_code)
            m_exit_code = code;
        g_application_quit(G_APPLICATION(m_gtk_application));
    });
}

void DesktopApplication::keep_tray_icon(TrayIcon icon)
{
    m_tray_icon = std::move(icon);
}

}
