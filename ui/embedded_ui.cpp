/*
 * Maps a request path to one of the embedded UI files, sending the root to index.html, and returns
 * the fixed policy header.
 */
#include "ui/embedded_ui.h"

#include <algorithm>

namespace welkinor::ui {

EmbeddedFile const* find_file(std::string_view path)
{
    // Only one slash is removed, so "//app.js" finds nothing, while both "" and "/" end up empty
    // and fall through to the page.
    if (path.starts_with('/'))
        path.remove_prefix(1);
    if (path.empty())
        path = "index.html";
    auto const files = all_files();
    // The path must match exactly and with the same case, so "App.js" or "./app.js" get null.
    auto const found = std::ranges::find(files, path, &EmbeddedFile::path);
    return found == files.end() ? nullptr : &*found;
}

std::string_view content_security_policy()
{
    return "default-src 'self'; script-src 'self'; connect-src 'self'; img-src 'self' data:; "
           "style-src 'self' 'unsafe-inline'; object-src 'none'; base-uri 'self'; form-action 'self'; "
           "frame-ancestors 'none'";
}

}
