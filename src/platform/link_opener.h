#pragma once

// Opens web links in the person's browser and Welkinor's own saved files in their default
// program. Only those two: the page hands addresses over, and an address must never be able to
// start anything else (a script: link, a file elsewhere on the computer).

#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "core/result.h"

namespace welkinor {

class LinkOpener {
public:
    // Hands a checked URI to the desktop; the product uses launch_default_handler.
    using Launch = std::function<Result<void>(std::string const& uri)>;

    explicit LinkOpener(Launch launch);

    // Opens an http or https address, handed on exactly as given once it is checked.
    Result<void> open_web_link(std::string_view address) const;

    // Opens `file`, which must be a regular file inside `folder` (after following links) and
    // given as an absolute path without "..".
    Result<void> open_saved_file(std::filesystem::path const& file, std::filesystem::path const& folder) const;

private:
    Launch m_launch;
};

// g_app_info_launch_default_for_uri: the desktop's default program for the URI; no shell.
Result<void> launch_default_handler(std::string const& uri);
// The same, with the variables in `withheld` left out of the launched program's environment:
// settings this process made for itself only (a browser must not inherit them).
Result<void> launch_default_handler_withholding(std::string const& uri, std::span<char const* const> withheld);

}
