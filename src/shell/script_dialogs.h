#pragma once

// The page's alert, confirm and prompt as the program's own dialogs: titled with the program's
// name (WebKit's own would say "JavaScript - welkinor://app/") and kept above the main window.

#include <string>

#include <webkit2/webkit2.h>

namespace welkinor {

// Answers every script dialog of `view` with a dialog titled `title`. The page waits for the
// person's answer; the main loop runs on meanwhile (no nested loop).
void install_script_dialogs(WebKitWebView* view, std::string title);

}
