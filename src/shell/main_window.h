#pragma once

// The one main window: a GTK window holding a web view that shows the page from welkinor://app/.
// It is not kept alive: closing destroys it with its view, and the next show() builds both anew.
// Main thread only.

#include <functional>
#include <string>
#include <string_view>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "core/json.h"
#include "platform/link_opener.h"
#include "shell/app_context.h"
#include "shell/web_bridge.h"

namespace welkinor {

class MainWindow {
public:
    // `context` and `opener` must outlive this object.
    // Page calls are routed in this process.
    MainWindow(GtkApplication* application, AppContext const& context, InvocationSink sink, LinkOpener const& opener);
    // Page calls go to `handler`.
    MainWindow(GtkApplication* application, AppContext const& context, PageCallHandler handler, LinkOpener const& opener);
    ~MainWindow();
    MainWindow(MainWindow const&) = delete;
    MainWindow& operator=(MainWindow const&) = delete;

    // Restores, shows and focuses the window, building it first when it is closed. A launch's
    // `startup_token` (X11 startup notification id or Wayland activation token; empty when the
    // launch had none) lets the desktop give the window the focus and ends the launch's busy
    // pointer.
    void show(std::string const& startup_token = {});
    // Builds the window and starts loading its page without showing it; show() shows it then.
    void load();
    // Delivers an event to the page of the open window; nothing when it is closed.
    void emit(std::string_view event, json::OrderedJson const& payload);
    // The same with the payload as JSON text.
    void emit_text(std::string_view event, std::string const& payload_text);
    // Called each time the person closes the window (once it is destroyed).
    void on_closed(std::function<void()> closed) { m_on_closed = std::move(closed); }

    // Null while the window is closed.
    GtkWindow* window() const { return m_window; }
    WebKitWebView* web_view() const { return m_view; }

private:
    void build();
    WebKitWebContext* web_context();

    GtkApplication* m_application;
    AppContext const& m_context;
    PageCallHandler m_handler;
    std::function<void()> m_on_closed;
    LinkOpener const& m_opener;
    // Made once, when the first window is built: the scheme can be registered only once on it.
    WebKitWebContext* m_web_context { nullptr };
    GtkWindow* m_window { nullptr };
    WebKitWebView* m_view { nullptr };
};

}
