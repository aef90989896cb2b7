#pragma once

// The core's GApplication: the single-instance guard, whose launches carry their launch token.
// A second launch sends its own token along with its activation (as GtkApplication does, which
// the core cannot use: it links no toolkit); the running instance reads it while it handles that
// activation or action, and the window is presented with it.

#include <string>

#include <gio/gio.h>

namespace welkinor {

// `own_token` is this process's launch token, sent when it activates a running instance.
GApplication* new_launch_application(std::string const& id, GApplicationFlags flags, std::string own_token);

// Inside the handler of an activation or an action that came from another launch: that launch's
// token. Empty elsewhere, and for launches without one.
std::string current_launch_token(GApplication* application);

}
