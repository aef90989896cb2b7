#include "platform/link_opener.h"

#include <algorithm>
#include <memory>
#include <system_error>

#include <gio/gio.h>

namespace welkinor {

namespace {

struct GFree {
    void operator()(gpointer pointer) const { g_free(pointer); }
};

struct GUriUnref {
    void operator()(GUri* uri) const { g_uri_unref(uri); }
};

bool is_web_scheme(char const* scheme)
{
    return g_ascii_strcasecmp(scheme, "http") == 0 || g_ascii_strcasecmp(scheme, "https") == 0;
}

// GLib's parser lets spaces and control characters through; a real address never has them.
bool has_blank_or_control(std::string_view text)
{
    return std::any_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) <= 0x20 || c == 0x7f; });
}

bool has_parent_step(std::filesystem::path const& path)
{
    return std::any_of(path.begin(), path.end(), [](auto const& part) { return part == ".."; });
}

// Whether `inner` lies below `outer`, component by component (so /a/bc is not inside /a/b).
bool is_inside(std::filesystem::path const& inner, std::filesystem::path const& outer)
{
    auto const [outer_end, inner_at] = std::mismatch(outer.begin(), outer.end(), inner.begin(), inner.end());
    return outer_end == outer.end() && inner_at != inner.end();
}

}

LinkOpener::LinkOpener(Launch launch)
    : m_launch(std::move(launch))
{
}

Result<void> LinkOpener::open_web_link(std::string_view address) const
{
    Error const refused { "only web addresses (http or https) can be opened, and this is not one" };
    if (has_blank_or_control(address))
        return refused;
    std::string const text(address);
    std::unique_ptr<GUri, GUriUnref> const uri(g_uri_parse(text.c_str(), G_URI_FLAGS_NONE, nullptr));
    if (!uri)
        return refused;
    char const* host = g_uri_get_host(uri.get());
    if (!is_web_scheme(g_uri_get_scheme(uri.get())) || !host || !*host)
        return refused;
    // The parse only checks the address. Its string form would come back decoded where the query
    // allows the byte ("%2B" as "+", "%26" as "&", "%3D" as "="), which changes what the query
    // says: the browser gets the address exactly as it was built.
    return m_launch(text);
}

Result<void> LinkOpener::open_saved_file(std::filesystem::path const& file, std::filesystem::path const& folder) const
{
    Error const refused { "only files Welkinor saved can be opened, and this is not one" };
    if (!file.is_absolute() || !folder.is_absolute() || has_parent_step(file))
        return refused;
    std::error_code error;
    auto const real_folder = std::filesystem::canonical(folder, error);
    if (error)
        return Error::format("could not find the folder {}: {}", folder.string(), error.message());
    auto const real_file = std::filesystem::canonical(file, error);
    if (error)
        return Error::format("could not find the file {}: {}", file.string(), error.message());
    if (!is_inside(real_file, real_folder) || !std::filesystem::is_regular_file(real_file))
        return refused;

    std::unique_ptr<char, GFree> const uri(g_filename_to_uri(real_file.c_str(), nullptr, nullptr));
    if (!uri)
        return Error::format("could not make an address for the file {}", real_file.string());
    return m_launch(uri.get());
}

Result<void> launch_default_handler(std::string const& uri) { return launch_default_handler_withholding(uri, {}); }

Result<void> launch_default_handler_withholding(std::string const& uri, std::span<char const* const> withheld)
{
    // Without a context the program gets this process's environment as it is.
    GAppLaunchContext* context = g_app_launch_context_new();
    for (char const* variable : withheld)
        g_app_launch_context_unsetenv(context, variable);
    GError* error = nullptr;
    bool const launched = g_app_info_launch_default_for_uri(uri.c_str(), context, &error);
    g_object_unref(context);
    if (!launched) {
        Error failure { error->message };
        g_error_free(error);
        return failure;
    }
    return ok();
}

}
