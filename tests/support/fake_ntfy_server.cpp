/*
 * Answers publishes the way an ntfy server does. Each request that no script answered goes to
 * publish_reply, which checks the method and topic and builds the message JSON. An accepted
 * publish is then passed to the observer before its reply is returned.
 */
#include "support/fake_ntfy_server.h"

#include <chrono>

#include "core/json.h"

namespace welkinor::testing {

namespace {

ScriptedReply publish_reply(RecordedRequest const& request)
{
    auto const topic = request.target.substr(1);
    // The topic is the whole path after the first '/', so "/alerts" is valid, while "/" and "/a/b"
    // get the 404.
    bool const valid_topic = !topic.empty() && topic.find('/') == std::string::npos;
    if ((request.method != "POST" && request.method != "PUT") || !valid_topic)
        return ScriptedReply { 404, { { "Content-Type", "application/json" } },
            R"({"code":40401,"http":404,"error":"page not found"})" };
    auto const now = std::chrono::duration_cast<std::chrono::seconds>(
        std::chrono::system_clock::now().time_since_epoch()).count();
    json::OrderedJson message = json::OrderedJson::object();
    message["id"] = "fakeNtfyMsg01";
    message["time"] = now;
    message["event"] = "message";
    message["topic"] = topic;
    if (auto const title = request.header("Title"))
        message["title"] = *title;
    message["message"] = request.body;
    return ScriptedReply { 200, { { "Content-Type", "application/json" } }, json::dump(message) + "\n" };
}

}

FakeNtfyServer::FakeNtfyServer(NtfyPublishObserver observer)
{
    m_server.answer_unscripted_with([observer = std::move(observer)](RecordedRequest const& request) {
        auto reply = publish_reply(request);
        // Only accepted publishes reach the observer, and requests answered by a script never
        // reach this lambda at all.
        if (reply.status == 200 && observer)
            observer(request);
        return reply;
    });
}

std::string FakeNtfyServer::base_url() const
{
    auto address = m_server.url("/");
    // url("/") ends in the slash that was asked for, so dropping it leaves the bare base.
    address.pop_back();
    return address;
}

}
