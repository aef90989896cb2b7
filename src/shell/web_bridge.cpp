#include "shell/web_bridge.h"

#include <memory>
#include <string>

#include <fmt/format.h>

#include "app/page_call.h"
#include "shell/app_context.h"
#include "shell/main_loop.h"

namespace welkinor {

namespace {

constexpr char const* handler_name = "welkinor";

struct BridgeTarget {
    GWeakRef view;
    InvocationSink sink;
    LinkOpener const& opener;
};

// One page call waiting for its reply. Holds its own references, so the reply can be given
// however long the command takes, even after the window closed; the last reference is dropped
// on the main thread, where WebKit objects live.
class PendingReply {
public:
    PendingReply(WebKitScriptMessageReply* reply, JSCContext* context)
        : m_reply(webkit_script_message_reply_ref(reply))
        , m_context(JSC_CONTEXT(g_object_ref(context)))
    {
    }
    ~PendingReply()
    {
        post_to_main_loop([reply = m_reply, context = m_context] {
            webkit_script_message_reply_unref(reply);
            g_object_unref(context);
        });
    }
    PendingReply(PendingReply const&) = delete;
    PendingReply& operator=(PendingReply const&) = delete;

    // Main thread only.
    void deliver(Reply const& reply) const
    {
        if (reply.kind == ReplyKind::Failure) {
            auto const text = reply.value.is_string() ? reply.value.get<std::string>() : json::dump(reply.value);
            webkit_script_message_reply_return_error_message(m_reply, text.c_str());
            return;
        }
        auto const text = json::dump(reply.value);
        JSCValue* value = jsc_value_new_from_json(m_context, text.c_str());
        webkit_script_message_reply_return_value(m_reply, value);
        g_object_unref(value);
    }

private:
    WebKitScriptMessageReply* m_reply;
    JSCContext* m_context;
};

std::string view_address(BridgeTarget& target)
{
    auto* view = static_cast<WebKitWebView*>(g_weak_ref_get(&target.view));
    if (!view)
        return {};
    char const* uri = webkit_web_view_get_uri(view);
    std::string address = uri ? uri : "";
    g_object_unref(view);
    return address;
}

// The call as JSON text; an empty text when the page sent no JSON value.
std::string call_text(JSCValue* message)
{
    char* text = jsc_value_to_json(message, 0);
    if (!text)
        return {};
    std::string copy(text);
    g_free(text);
    return copy;
}

gboolean on_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply, gpointer data)
{
    auto& target = *static_cast<BridgeTarget*>(data);
    // A page that is not ours (should one ever load) gets no access to the core.
    if (!is_app_address(view_address(target)))
        return FALSE;

    auto pending = std::make_shared<PendingReply>(reply, jsc_value_get_context(message));
    ReplyChannel channel([pending](Reply answer) {
        post_to_main_loop([pending, answer = std::move(answer)] { pending->deliver(answer); });
    });

    route_page_call(call_text(message), target.opener, target.sink, channel);
    return TRUE;
}

}

void install_bridge(WebKitWebView* view, InvocationSink sink, LinkOpener const& opener)
{
    WebKitUserContentManager* manager = webkit_web_view_get_user_content_manager(view);
    webkit_user_content_manager_register_script_message_handler_with_reply(manager, handler_name, nullptr);
    auto* target = new BridgeTarget { {}, std::move(sink), opener };
    g_weak_ref_init(&target->view, view);
    g_signal_connect_data(manager, "script-message-with-reply-received::welkinor", G_CALLBACK(on_message), target,
        [](gpointer data, GClosure*) {
            auto* dropped = static_cast<BridgeTarget*>(data);
            g_weak_ref_clear(&dropped->view);
            delete dropped;
        },
        GConnectFlags {});
}

void deliver_event(WebKitWebView* view, std::string_view name, json::OrderedJson const& payload)
{
    auto const payload_text = json::dump(payload);
    std::string const event_name(name);
    GVariantDict arguments;
    g_variant_dict_init(&arguments, nullptr);
    g_variant_dict_insert(&arguments, "name", "s", event_name.c_str());
    g_variant_dict_insert(&arguments, "payload", "s", payload_text.c_str());
    // The page may not have defined its listener yet (still loading); the event is then dropped,
    // and the page's timers bring the same news.
    webkit_web_view_call_async_javascript_function(view,
        "if (typeof window.__welkinorEvent === 'function') window.__welkinorEvent(name, JSON.parse(payload));", -1,
        g_variant_dict_end(&arguments), nullptr, nullptr, nullptr, nullptr, nullptr);
}

}
