/*
 * Binds a GApplication to a window process. The constructor routes page calls from the window
 * through route_page_call into the dispatch, with this object as the Application, and adds the
 * "open" and "quit" actions, which the destructor removes. Presenting the window, emitting events
 * and exiting are all posted to the main loop, so they run on a later turn and not inside the
 * caller.
 */
#include "shell/desktop_application.h"

#include <utility>

#include "app/page_call.h"
#include "core/standard_error.h"
#include "shell/launch_application.h"
#include "shell/main_loop.h"

namespace welkinor {

namespace {

void add_action(GApplication* g_application, char const* name, void (*activate)(GSimpleAction*, GVariant*, gpointer),
    gpointer data)
{
    // The action takes no parameter. The action map keeps its own reference, so this function's
    // reference is dropped once it is added.
    GSimpleAction* action = g_simple_action_new(name, nullptr);
    g_signal_connect(action, "activate", G_CALLBACK(activate), data);
    g_action_map_add_action(G_ACTION_MAP(g_application), G_ACTION(action));
    g_object_unref(action);
}

}

DesktopApplication::DesktopApplication(GApplication* g_application, Runtime& runtime, std::string version,
    Dispatch dispatch, LinkOpener opener, std::unique_ptr<WindowProcess> window)
    : m_g_application(g_application)
    , m_runtime(runtime)
    , m_version(std::move(version))
    , m_opener(std::move(opener))
    , m_dispatch(std::move(dispatch))
    , m_window(std::move(window))
{
    // The router and both actions hold `this`, so they are valid only while this object lives.
    m_window->set_router([this](std::string_view text, ReplyChannel reply) {
        route_page_call(
            text, m_opener, [this](Invocation invocation) { return m_dispatch(*this, std::move(invocation)); }, reply);
    });
    // The launcher's and the tray's Open: a launch that asked over the bus sent its token along,
    // a panel may have provided one for the icon's activation or its menu's Open.
    add_action(g_application, "open", [](GSimpleAction*, GVariant*, gpointer data) {
        auto* self = static_cast<DesktopApplication*>(data);
        // A launch token that came over the bus wins over the stored tray token. The tray token is
        // cleared in either case, so it is used at most once.
        auto token = current_launch_token(self->g_application());
        auto tray_token = std::exchange(self->m_tray_token, {});
        self->present_window(token.empty() ? std::move(tray_token) : std::move(token));
    }, this);
    add_action(g_application, "quit", [](GSimpleAction*, GVariant*, gpointer data) {
        static_cast<DesktopApplication*>(data)->exit(0);
    }, this);
}

DesktopApplication::~DesktopApplication()
{
    // Removing the actions keeps them from being activated with a pointer to a destroyed object.
    g_action_map_remove_action(G_ACTION_MAP(m_g_application), "open");
    g_action_map_remove_action(G_ACTION_MAP(m_g_application), "quit");
}

void DesktopApplication::show_main_window()
{
    present_window({});
}

void DesktopApplication::present_window(std::string startup_token)
{
    // The token is moved into the task, which runs on the main loop's next turn.
    post_to_main_loop([this, token = std::move(startup_token)] { present_window_now(token); });
}

void DesktopApplication::present_window_now(std::string const& startup_token)
{
    if (auto shown = m_window->open_or_present(startup_token); shown.is_error())
        print_to_standard_error("welkinor: {}\n", shown.error().text);
}

Result<void> DesktopApplication::emit(std::string_view event, json::OrderedJson payload)
{
    // The event name is copied because the view may not outlive this call. Success is returned at
    // once, before the window has received the event.
    post_to_main_loop([this, name = std::string(event), payload = std::move(payload)] { m_window->emit(name, payload); });
    return {};
}

void DesktopApplication::exit(int code)
{
    // Example: exit(2) followed by exit(0) ends the process with 2, though both calls quit the
    // application.
    post_to_main_loop([this, code] {
        // The first exit decides the code; quitting ends the loop even while it is held.
        if (!m_exit_code)
            m_exit_code = code;
        g_application_quit(m_g_application);
    });
}

void DesktopApplication::keep_tray_icon(TrayIcon icon)
{
    // Any earlier icon is replaced.
    m_tray_icon = std::move(icon);
}

}
