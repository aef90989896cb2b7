#pragma once

// The welkinor:// scheme: serves the embedded page files to the web view, each with the content
// security policy as a response header. Only the host "app" exists.

#include <memory>

#include <webkit2/webkit2.h>

#include "shell/app_context.h"

namespace welkinor {

// Registers the scheme on `context` (secure, CORS-enabled, so module scripts load) and serves
// `app` from it. `app` must outlive the context.
void register_app_scheme(WebKitWebContext* context, AppContext const& app);

// The file for a request path: "" and "/" give "index.html"; null when there is none.
ServedFile const* find_served_file(FileTable const& files, std::string_view path);

}
