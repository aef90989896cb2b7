// Calls from the page as both bridges hand them over: JSON text, routed to the link opener or
// to the command dispatch.

#include "app/page_call.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fake_application.h"

namespace welkinor {
namespace {

using testing::ReplyRecorder;

// What one page call led to: the recorded reply text, each dispatched payload as JSON text, and
// each URI handed to the opener.
struct Routed {
    std::string reply;
    std::vector<std::string> dispatched;
    std::vector<std::string> opened;
};

// Routes one call text through route_page_call. It uses an opener that only records, and a
// dispatch that accepts core_info alone; for any other command it returns false and leaves the
// answer to route_page_call.
Routed route(std::string_view text)
{
    Routed routed;
    LinkOpener opener([&](std::string const& uri) -> Result<void> {
        routed.opened.push_back(uri);
        return ok();
    });
    ReplyRecorder recorder;
    route_page_call(text, opener, [&](Invocation invocation) {
        if (invocation.command != "core_info")
            return false;
        // std::get throws unless the payload is a json::Json, which is what a page call's
        // arguments arrive as.
        routed.dispatched.push_back(json::dump(std::get<json::Json>(invocation.payload)));
        invocation.reply.succeed("dispatched");
        return true;
    }, recorder.channel());
    // text() waits until a reply has come in, so a reply sent after route_page_call returned is
    // still caught.
    routed.reply = recorder.text();
    return routed;
}

TEST(PageCall, CommandsGoToTheDispatchWithTheirArguments)
{
    struct Case {
        char const* text;
        char const* payload;
    };
    // Missing arguments and null arguments both reach the dispatch as an empty object, the same as
    // explicit empty arguments.
    Case const cases[] = {
        { R"({"cmd":"core_info","args":{"a":1}})", R"({"a":1})" },
        { R"({"cmd":"core_info"})", "{}" },
        { R"({"cmd":"core_info","args":null})", "{}" },
    };
    for (auto const& c : cases) {
        auto const routed = route(c.text);
        EXPECT_EQ(routed.reply, R"(ok: "dispatched")") << c.text;
        EXPECT_EQ(routed.dispatched, std::vector<std::string> { c.payload }) << c.text;
    }
}

TEST(PageCall, WhatIsNoCommandIsAnsweredWithAText)
{
    struct Case {
        char const* text;
        char const* reply;
    };
    // Command names must match exactly: Core_info is not core_info. Markup in a name comes back as
    // plain text. Parse errors give the parser's message with its line and column.
    Case const cases[] = {
        { R"({"cmd":"Core_info"})", R"(error: "Command Core_info not found")" },
        { R"({"cmd":"<b>x</b>"})", R"(error: "Command <b>x</b> not found")" },
        { "not json", R"(error: "the call could not be read: expected ident at line 1 column 2")" },
        { "", R"(error: "the call could not be read: EOF while parsing a value at line 1 column 0")" },
        // A repeated key has no one meaning, in the envelope or anywhere in the arguments.
        { R"({"cmd":"core_info","cmd":"delete_everything"})",
            R"(error: "the call could not be read: duplicate field `cmd` at line 1 column 24")" },
        { R"({"cmd":"core_info","args":{"capUsd":null,"capUsd":5}})",
            R"(error: "the call could not be read: duplicate field `capUsd` at line 1 column 49")" },
        { R"(["core_info"])", R"(error: "the call names no command")" },
        { R"({"cmd":7})", R"(error: "the call names no command")" },
    };
    for (auto const& c : cases) {
        auto const routed = route(c.text);
        EXPECT_EQ(routed.reply, c.reply) << c.text;
        EXPECT_TRUE(routed.dispatched.empty()) << c.text;
    }

    // An unknown name is quoted only as far as it helps.
    auto const long_name = route(R"({"cmd":")" + std::string(1'000'000, 'n') + R"("})");
    EXPECT_EQ(long_name.reply, "error: \"Command " + std::string(40, 'n') + "\u2026 not found\"");
}

TEST(PageCall, OpenLinkOpensOnlyWebAddresses)
{
    // open_link is handled before the dispatch, so even an accepted link never shows up among the
    // dispatched calls.
    auto const web = route(R"({"cmd":"open_link","args":{"url":"https://example.com/help"}})");
    EXPECT_EQ(web.reply, "ok: null");
    EXPECT_EQ(web.opened, std::vector<std::string> { "https://example.com/help" });
    EXPECT_TRUE(web.dispatched.empty());

    // A file scheme, a javascript scheme, arguments without a url, and no arguments at all are
    // each refused, and the opener is never called.
    for (auto const* text : { R"({"cmd":"open_link","args":{"url":"file:///etc/passwd"}})",
             R"call({"cmd":"open_link","args":{"url":"javascript:alert(1)"}})call", R"({"cmd":"open_link","args":{}})",
             R"({"cmd":"open_link"})" }) {
        auto const refused = route(text);
        EXPECT_TRUE(refused.reply.starts_with("error: ")) << text << " " << refused.reply;
        EXPECT_TRUE(refused.opened.empty()) << text;
    }
}

}
}
