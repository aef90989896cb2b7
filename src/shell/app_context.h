#pragma once

// The application context: plain data prepared before any GTK or WebKit object exists (on the
// context thread): the files the page is served from, the headers they are served with and the
// main window's settings.

#include <map>
#include <string>
#include <string_view>

namespace welkinor {

// The address every page of the window lives under; everything else is refused.
inline constexpr std::string_view app_origin_prefix = "welkinor://app/";

struct ServedFile {
    std::string mime_type;
    // Bytes that live as long as the process (embedded in the binary).
    std::string_view bytes;
};

// Keyed by path without the leading slash ("index.html", "assets/app.js").
using FileTable = std::map<std::string, ServedFile, std::less<>>;

struct WindowSettings {
    std::string title { "Welkinor" };
    int width { 1000 };
    int height { 700 };
    int min_width { 720 };
    int min_height { 520 };
    // The page's own background (the body's in ui/app.css): the view shows it from the start,
    // so the window is never blank white while the page loads.
    std::string background { "#f6f5f2" };
};

struct AppContext {
    FileTable files;
    // Sent as a header with every page response.
    std::string content_security_policy;
    WindowSettings window;
};

// The page's own policy (ui::content_security_policy), which the test host sends too.
std::string default_content_security_policy();

// Whether a page at `uri` is one of ours: only those may use the bridge or be navigated to.
bool is_app_address(std::string_view uri);

}
