#include "shell/web_bridge.h"

#include <memory>
#include <string>

#include <fmt/format.h>

#include "app/page_call.h"
#include "shell/app_context.h"
#include "shell/main_loop.h"
#include "shell/window_messages.h"

namespace welkinor {

namespace {

constexpr char const* handler_name = "welkinor";

struct BridgeTarget {
    GWeakRef view;
    PageCallHandler handler;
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
    void deliver(ReplyKind kind, std::string const& text) const
    {
        if (kind == ReplyKind::Failure) {
            webkit_script_message_reply_return_error_message(m_reply, text.c_str());
            return;
        }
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
    target.handler(call_text(message), [pending](ReplyKind kind, std::string text) {
        post_to_main_loop([pending, kind, text = std::move(text)] { pending->deliver(kind, text); });
    });
    return TRUE;
}

}

PageCallHandler route_here(InvocationSink sink, LinkOpener const& opener)
{
    return [sink = std::move(sink), &opener](std::string text, PageAnswer answer) {
        ReplyChannel channel([answer = std::move(answer)](Reply reply) {
            auto message = page_reply(0, reply);
            answer(message.kind, std::move(message.text));
        });
        route_page_call(text, opener, sink, channel);
    };
}

void install_bridge(WebKitWebView* view, InvocationSink sink, LinkOpener const& opener)
{
    install_bridge(view, route_here(std::move(sink), opener));
}

void install_bridge(WebKitWebView* view, PageCallHandler handler)
{
    WebKitUserContentManager* manager = webkit_web_view_get_user_content_manager(view);
    webkit_user_content_manager_register_script_message_handler_with_reply(manager, handler_name, nullptr);
    auto* target = new BridgeTarget { {}, std::move(handler) };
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
    deliver_event(view, name, json::dump(payload));
}

void deliver_event(WebKitWebView* view, std::string_view name, std::string const& payload_text)
{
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
