/*
 * Hooks a web view's decide-policy, create and permission-request signals. Only the first uses the
 * LinkOpener, which it gets as untyped user data, so the opener must outlive the view.
 */
#include "shell/navigation_guard.h"

#include <string_view>

#include "shell/app_context.h"

namespace welkinor {

namespace {

bool is_web_link(std::string_view uri)
{
    return uri.starts_with("http://") || uri.starts_with("https://");
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer data)
{
    // Returning FALSE leaves response decisions to the default handler.
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE)
        return FALSE;
    auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    char const* raw_uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    std::string_view const uri = raw_uri ? raw_uri : "";
    // Only a navigation action to an app address is used. A new-window action is ignored even for
    // an app address, and so is every other address.
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && is_app_address(uri)) {
        webkit_policy_decision_use(decision);
        return TRUE;
    }
    webkit_policy_decision_ignore(decision);
    // The request is ignored either way. Only http and https addresses also go to the opener, so
    // other schemes such as mailto do nothing.
    if (is_web_link(uri)) {
        auto const& opener = *static_cast<LinkOpener const*>(data);
        // Nobody to tell: the page never learns whether the browser opened.
        (void)opener.open_web_link(uri);
    }
    return TRUE;
}

GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer)
{
    return nullptr;
}

gboolean on_permission_request(WebKitWebView*, WebKitPermissionRequest* request, gpointer)
{
    webkit_permission_request_deny(request);
    return TRUE;
}

}

void install_navigation_guard(WebKitWebView* view, LinkOpener const& opener)
{
    g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), const_cast<LinkOpener*>(&opener));
    g_signal_connect(view, "create", G_CALLBACK(on_create), nullptr);
    g_signal_connect(view, "permission-request", G_CALLBACK(on_permission_request), nullptr);
}

}
