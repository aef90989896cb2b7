#include "shell/main_window.h"

#include "shell/app_scheme.h"
#include "shell/navigation_guard.h"
#include "shell/script_dialogs.h"
#include "shell/startup_token.h"

namespace welkinor {

namespace {

enum class DeveloperExtras {
    Off,
    On,
};

#ifdef NDEBUG
constexpr DeveloperExtras developer_extras = DeveloperExtras::Off;
#else
constexpr DeveloperExtras developer_extras = DeveloperExtras::On;
#endif

}

MainWindow::MainWindow(GtkApplication* application, AppContext const& context, InvocationSink sink, LinkOpener const& opener)
    : MainWindow(application, context, route_here(std::move(sink), opener), opener)
{
}

MainWindow::MainWindow(GtkApplication* application, AppContext const& context, PageCallHandler handler, LinkOpener const& opener)
    : m_application(application)
    , m_context(context)
    , m_handler(std::move(handler))
    , m_opener(opener)
{
}

MainWindow::~MainWindow()
{
    m_on_closed = nullptr;
    if (m_window)
        gtk_widget_destroy(GTK_WIDGET(m_window));
    if (m_web_context)
        g_object_unref(m_web_context);
}

WebKitWebContext* MainWindow::web_context()
{
    if (!m_web_context) {
        // The page keeps nothing between starts, so nothing is written to disk for it either.
        m_web_context = webkit_web_context_new_ephemeral();
        register_app_scheme(m_web_context, m_context);
    }
    return m_web_context;
}

void MainWindow::build()
{
    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_enable_developer_extras(settings, developer_extras == DeveloperExtras::On);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    // Measured here: without GPU compositing the page paints sooner and the window weighs less.
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context(), "settings", settings,
        "user-content-manager", content, nullptr));
    g_object_unref(content);
    g_object_unref(settings);

    auto const& look = m_context.window;
    GdkRGBA background {};
    if (gdk_rgba_parse(&background, look.background.c_str()))
        webkit_web_view_set_background_color(view, &background);
    install_navigation_guard(view, m_opener);
    install_bridge(view, m_handler);
    install_script_dialogs(view, look.title);

    GtkWidget* window = gtk_application_window_new(m_application);
    gtk_window_set_title(GTK_WINDOW(window), look.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window), look.width, look.height);
    // The minimum applies to the inner size: the web view is the window's only content.
    gtk_widget_set_size_request(GTK_WIDGET(view), look.min_width, look.min_height);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));

    m_window = GTK_WINDOW(window);
    m_view = view;
    // Closing the window destroys it (no handler keeps it); forget it then, so the next show()
    // builds a new one.
    g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
        auto* self = static_cast<MainWindow*>(data);
        self->m_window = nullptr;
        self->m_view = nullptr;
        if (self->m_on_closed)
            self->m_on_closed();
    }),
        this);

    webkit_web_view_load_uri(view, std::string(app_origin_prefix).c_str());
    // The window itself is shown by show(), once it carries the launch's token.
    gtk_widget_show(GTK_WIDGET(view));
}

void MainWindow::load()
{
    if (!m_window)
        build();
}

void MainWindow::show(std::string const& startup_token)
{
    load();
    // A window built (or loaded) and never shown is shown by present itself.
    bool const shown_before = gtk_widget_get_visible(GTK_WIDGET(m_window));
    use_startup_token(m_window, startup_token);
    if (shown_before) {
        gtk_window_deiconify(m_window);
        gtk_widget_show(GTK_WIDGET(m_window));
    }
    gtk_window_present(m_window);
}

void MainWindow::emit(std::string_view event, json::OrderedJson const& payload)
{
    if (m_view)
        deliver_event(m_view, event, payload);
}

void MainWindow::emit_text(std::string_view event, std::string const& payload_text)
{
    if (m_view)
        deliver_event(m_view, event, payload_text);
}

}
