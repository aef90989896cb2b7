#pragma once

// The signals that quit the running program as the tray's Quit does, so that the data file is
// closed whole instead of the process ending where it stands: SIGTERM (a session that ends, a
// service manager, `kill`), SIGINT (Ctrl-C in the terminal it was started from) and SIGHUP (that
// terminal closed). Each quits with code 0.

#include "shell/desktop_application.h"

namespace welkinor {

// Main thread, once, before the loop runs. A signal that was ignored when the process started
// stays ignored: whoever started it so (`nohup`, a shell's background job) wants it to run on
// through that signal.
void quit_on_signals(DesktopApplication& application);

}
