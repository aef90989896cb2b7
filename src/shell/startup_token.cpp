#include "shell/startup_token.h"

#include <gdk/gdk.h>
#ifdef GDK_WINDOWING_WAYLAND
#include <gdk/gdkwayland.h>
#endif

namespace welkinor {

void use_startup_token(GtkWindow* window, std::string const& token)
{
    if (token.empty())
        return;
#ifdef GDK_WINDOWING_WAYLAND
    // Wayland: the next present activates the window with this token (xdg-activation).
    GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window));
    if (GDK_IS_WAYLAND_DISPLAY(display))
        gdk_wayland_display_set_startup_notification_id(display, token.c_str());
#endif
    // X11: the window carries the id (_NET_STARTUP_ID) and the launch's time, and mapping it,
    // or setting it on a window already mapped, tells the launcher that the start is complete.
    gtk_window_set_startup_id(window, token.c_str());
}

}
