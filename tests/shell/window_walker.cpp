// The window program of the tests that walk the real page in the real web view: welkinor-window
// itself (its source is compiled in, its main renamed), which also, once its web view has loaded
// the page, runs the script file named by WELKINOR_WALK_SCRIPT in it with the one argument
// `walkJson` (WELKINOR_WALK_ARGUMENT) and writes the outcome to WELKINOR_WALK_RESULT: the script's
// text, or {"failure": "..."} when it threw. The tests place it beside a copy of welkinor under
// the name welkinor-window, so the real core starts it as its window.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "core/json.h"

int welkinor_window_program_main(int argc, char** argv);

namespace {

struct Walk {
    std::string script;
    std::string argument;
    std::filesystem::path result;
    bool started { false };
};

// Written whole under another name first, so the test never reads half of it.
void write_result(Walk const& walk, std::string const& text)
{
    auto const partial = walk.result.string() + ".partial";
    std::ofstream(partial, std::ios::binary) << text;
    std::filesystem::rename(partial, walk.result);
}

void on_walked(GObject* view, GAsyncResult* result, gpointer data)
{
    auto const& walk = *static_cast<Walk*>(data);
    GError* error = nullptr;
    JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error);
    if (!value) {
        write_result(walk, welkinor::json::dump(welkinor::json::Json { { "failure", error->message } }));
        g_error_free(error);
        return;
    }
    char* text = jsc_value_to_string(value);
    write_result(walk, text);
    g_free(text);
    g_object_unref(value);
}

void start_walk(WebKitWebView* view, Walk& walk)
{
    if (walk.started)
        return;
    walk.started = true;
    GVariantBuilder arguments;
    g_variant_builder_init(&arguments, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&arguments, "{sv}", "walkJson", g_variant_new_string(walk.argument.c_str()));
    webkit_web_view_call_async_javascript_function(view, walk.script.c_str(), static_cast<gssize>(walk.script.size()),
        g_variant_builder_end(&arguments), nullptr, "walk.js", nullptr, on_walked, &walk);
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data)
{
    if (event == WEBKIT_LOAD_FINISHED)
        start_walk(view, *static_cast<Walk*>(data));
}

WebKitWebView* find_web_view(GtkWidget* widget)
{
    if (WEBKIT_IS_WEB_VIEW(widget))
        return WEBKIT_WEB_VIEW(widget);
    if (!GTK_IS_CONTAINER(widget))
        return nullptr;
    WebKitWebView* found = nullptr;
    GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
    for (GList* child = children; child && !found; child = child->next)
        found = find_web_view(GTK_WIDGET(child->data));
    g_list_free(children);
    return found;
}

// Looks for the window's web view on each turn of the main loop until it is there.
gboolean look_for_web_view(gpointer data)
{
    auto& walk = *static_cast<Walk*>(data);
    WebKitWebView* view = nullptr;
    GList* windows = gtk_window_list_toplevels();
    for (GList* window = windows; window && !view; window = window->next)
        view = find_web_view(GTK_WIDGET(window->data));
    g_list_free(windows);
    if (!view)
        return G_SOURCE_CONTINUE;
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), &walk);
    char const* uri = webkit_web_view_get_uri(view);
    if (!webkit_web_view_is_loading(view) && uri && g_str_has_prefix(uri, "welkinor://"))
        start_walk(view, walk);
    return G_SOURCE_REMOVE;
}

std::string read_text(char const* path)
{
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), {});
}

}

int main(int argc, char** argv)
{
    char const* script = std::getenv("WELKINOR_WALK_SCRIPT");
    char const* argument = std::getenv("WELKINOR_WALK_ARGUMENT");
    char const* result = std::getenv("WELKINOR_WALK_RESULT");
    static Walk walk;
    if (script && result) {
        walk = Walk { read_text(script), argument ? argument : "{}", result };
        g_timeout_add(50, look_for_web_view, &walk);
    }
    return welkinor_window_program_main(argc, argv);
}
