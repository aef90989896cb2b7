#pragma once

// The launch token a desktop gives a program it starts: XDG_ACTIVATION_TOKEN on Wayland,
// DESKTOP_STARTUP_ID on X11 (Wayland launchers set both to the same token). Whoever shows the
// window must use it: the core carries it from its own start or from a second launch to the
// window process, which presents its window with it. GLib only, for both programs.

#include <string>

#include <glib.h>

namespace welkinor {

// The platform-data keys GApplication launches carry the token under.
inline constexpr char const* activation_token_key = "activation-token";
inline constexpr char const* startup_id_key = "desktop-startup-id";
// The variable the window process is started with.
inline constexpr char const* startup_id_variable = "DESKTOP_STARTUP_ID";

// This process's launch token, taken out of its environment so that nothing it starts later
// presents itself with a token that was used up long ago. Empty when it was started without one.
std::string take_launch_token_from_environment();

// The token in a launch's platform data (a{sv}); empty when there is none.
std::string launch_token_in(GVariant* platform_data);

}
