#include "shell/app_scheme.h"

#include <string>

#include <libsoup/soup.h>

namespace welkinor {

namespace {

constexpr char const* scheme_name = "welkinor";

void refuse(WebKitURISchemeRequest* request, char const* why)
{
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, why);
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
}

void serve(WebKitURISchemeRequest* request, gpointer data)
{
    // This is the AppContext passed to register_app_scheme, and serve only reads it.
    auto const& app = *static_cast<AppContext const*>(data);
    char const* uri = webkit_uri_scheme_request_get_uri(request);
    // Any URI outside app_origin_prefix, such as another host on the same scheme, is refused
    // before its path is looked at.
    if (!is_app_address(uri)) {
        refuse(request, "no such page");
        return;
    }
    std::string_view path = webkit_uri_scheme_request_get_path(request);
    auto const* file = find_served_file(app.files, path);
    if (!file) {
        refuse(request, "no such file");
        return;
    }

    // The stream reads the embedded bytes in place, with no destroy function, so it relies on them
    // living as long as the process.
    GInputStream* stream = g_memory_input_stream_new_from_data(file->bytes.data(), static_cast<gssize>(file->bytes.size()), nullptr);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(file->bytes.size()));
    webkit_uri_scheme_response_set_status(response, 200, "OK");
    webkit_uri_scheme_response_set_content_type(response, file->mime_type.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", file->mime_type.c_str());
    soup_message_headers_append(headers, "Content-Security-Policy", app.content_security_policy.c_str());
    soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
    soup_message_headers_append(headers, "Cache-Control", "no-store");
    // The response takes over the headers.
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    // Once the request is finished with the response, this function's own references to the
    // response and the stream are released.
    g_object_unref(response);
    g_object_unref(stream);
}

}

ServedFile const* find_served_file(FileTable const& files, std::string_view path)
{
    // Only one slash is stripped: "/assets/app.js" looks up "assets/app.js", but "//x" looks up
    // "/x".
    if (path.starts_with('/'))
        path.remove_prefix(1);
    // An empty path, whether it was "" or "/", means the start page.
    if (path.empty())
        path = "index.html";
    auto const found = files.find(path);
    return found == files.end() ? nullptr : &found->second;
}

void register_app_scheme(WebKitWebContext* context, AppContext const& app)
{
    // The cast exists only because the callback data is a gpointer, and serve never writes through
    // it. No destroy notify is given, so `app` must outlive the context.
    webkit_web_context_register_uri_scheme(context, scheme_name, serve, const_cast<AppContext*>(&app), nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme_name);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme_name);
}

}
