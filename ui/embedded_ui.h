#pragma once

// The page, its stylesheet and its script, compiled into the program so the window never reads
// them from disk: what the shell serves is exactly what was built and tested.

#include <span>
#include <string_view>

namespace welkinor::ui {

struct EmbeddedFile {
    std::string_view path;
    std::string_view mime_type;
    std::string_view bytes;
};

// The file served at welkinor://app/<path> ("index.html" for the root "" or "/"); null when there
// is none. One leading "/" is accepted, so the path of the request URI can be passed as it is.
EmbeddedFile const* find_file(std::string_view path);

std::span<EmbeddedFile const> all_files();

// The content security policy every page file is served with, as a response header: own origin
// for everything; images may also be data: URLs; the page's inline style attributes are allowed;
// no plugins, no framing, no form posts elsewhere.
std::string_view content_security_policy();

}
