#pragma once

// Runs work on the GTK main loop (the default GLib main context), from any thread, in the order
// it was posted. The runtime's main-loop poster and the web bridge's replies both go through it.

#include <functional>

namespace welkinor {

void post_to_main_loop(std::function<void()> work);

}
