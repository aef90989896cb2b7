#pragma once

// Keeps the web view on our own pages: every navigation and new window that leaves
// welkinor://app/ is refused (web links go to the person's browser instead), no new web view is
// ever made, and every permission request is denied.

#include <webkit2/webkit2.h>

#include "platform/link_opener.h"

namespace welkinor {

// `opener` must outlive the view.
void install_navigation_guard(WebKitWebView* view, LinkOpener const& opener);

}
