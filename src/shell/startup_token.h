#pragma once

// The token of the launch that asked for the window (X11 startup notification id, Wayland
// activation token), given to the window before it is presented: with it the desktop lets the
// window take the focus (on Wayland, without it GNOME only says the program "is ready") and
// ends the launch's busy pointer.

#include <string>

#include <gtk/gtk.h>

namespace welkinor {

// Nothing when `token` is empty. Call before gtk_window_present.
void use_startup_token(GtkWindow* window, std::string const& token);

}
