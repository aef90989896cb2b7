/*
 * Reads a page call strictly and answers a malformed call at once. open_link is handled here
 * through the link opener, and every other name goes to the dispatch sink together with the same
 * reply channel.
 */
#include "app/page_call.h"

#include <string>

#include <fmt/format.h>

#include "core/json.h"
#include "core/text.h"

namespace welkinor {

namespace {

constexpr std::string_view open_link_call = "open_link";

void open_link(json::Json const& args, LinkOpener const& opener, ReplyChannel const& reply)
{
    if (!args.is_object() || !args.contains("url") || !args["url"].is_string()) {
        reply.fail("the link has no address");
        return;
    }
    // Any failure text from the opener reaches the page as it is; success replies with null.
    auto opened = opener.open_web_link(args["url"].get<std::string>());
    if (opened.is_error())
        reply.fail(opened.error().text);
    else
        reply.succeed(nullptr);
}

}

void route_page_call(std::string_view text, LinkOpener const& opener, InvocationSink const& dispatch,
    ReplyChannel const& reply)
{
    // Strict: a call that names a key twice (two "capUsd", two "args") has no one meaning.
    auto parsed = json::parse_strict(text);
    if (parsed.is_error()) {
        reply.fail(fmt::format("the call could not be read: {}", parsed.error().text));
        return;
    }
    auto& call = parsed.value();
    if (!call.is_object() || !call.contains("cmd") || !call["cmd"].is_string()) {
        reply.fail("the call names no command");
        return;
    }
    auto const name = call["cmd"].get<std::string>();
    json::Json args = json::Json::object();
    // A missing or null args becomes an empty object, so a command without arguments receives {}
    // rather than null.
    if (call.contains("args") && !call["args"].is_null())
        args = std::move(call["args"]);

    if (name == open_link_call) {
        open_link(args, opener, reply);
        return;
    }
    if (!dispatch(Invocation { name, Payload(std::move(args)), reply }))
        reply.fail(fmt::format("Command {} not found", text::excerpt(name)));
}

}
