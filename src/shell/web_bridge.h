#pragma once

// The bridge between the page and the core. The page posts {cmd, args} to the script message
// handler "welkinor" and gets a promise that settles with the command's JSON reply or rejects with
// its error text. Events go the other way as arguments of a call to window.__welkinorEvent, never
// as script source.

#include <functional>
#include <string>
#include <string_view>

#include <webkit2/webkit2.h>

#include "app/invocation.h"
#include "app/page_call.h"
#include "core/json.h"
#include "platform/link_opener.h"
#include "shell/page_calls.h"

namespace welkinor {

// Takes one call from the page (its JSON text) and answers it through `answer`. Main thread.
using PageCallHandler = std::function<void(std::string text, PageAnswer answer)>;

// Calls routed in this process: through route_page_call to `sink`, links to `opener` (which must
// outlive the handler).
PageCallHandler route_here(InvocationSink sink, LinkOpener const& opener);

// Connects the message handler of `view`'s user content manager to `handler`. Messages are taken
// only while the view shows one of our own pages; others are ignored. Answers may come from any
// thread and are carried to the main thread; an answer after the view is gone goes nowhere.
void install_bridge(WebKitWebView* view, PageCallHandler handler);

// Connects the message handler of `view`'s user content manager to `sink`. Messages are taken
// only while the view shows one of our own pages; others are ignored. Replies may come from any
// thread and are carried to the main thread; a reply after the view is gone goes nowhere.
// {cmd: "open_link", args: {url}} is not a command: the address goes to `opener` (web links
// only), which must outlive the view.
void install_bridge(WebKitWebView* view, InvocationSink sink, LinkOpener const& opener);

// Calls window.__welkinorEvent(name, payload) in the page, when the page defines it.
void deliver_event(WebKitWebView* view, std::string_view name, json::OrderedJson const& payload);
// The same with the payload as JSON text.
void deliver_event(WebKitWebView* view, std::string_view name, std::string const& payload_text);

}
