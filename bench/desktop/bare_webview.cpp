// The yardstick of the desktop benchmark: the least a WebKitGTK window costs. A plain GtkWindow with
// one WebKitWebView showing a small static page, the same size as welkinor's window so both paint
// the same area. It has nothing else: no application object, no scheme, no bridge, no tray.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace {

// Text on a plain background, like the first view of welkinor's page: painting it is the moment the
// benchmark waits for.
constexpr char const* page = R"(<!doctype html>
<html lang="en">
<head><meta charset="UTF-8"><title>Bare WebKitGTK window</title>
<style>body { font-family: sans-serif; margin: 2rem; color: #1f2328; background: #ffffff; }</style></head>
<body>
<h1>Bare WebKitGTK window</h1>
<p>A static page shown by a WebKitWebView and nothing else.</p>
</body>
</html>
)";

}

int main(int argc, char** argv)
{
    gtk_init(&argc, &argv);

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "Bare WebKitGTK window");
    gtk_window_set_default_size(GTK_WINDOW(window), 1000, 700);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);

    GtkWidget* view = webkit_web_view_new();
    gtk_container_add(GTK_CONTAINER(window), view);
    webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), page, nullptr);

    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}
