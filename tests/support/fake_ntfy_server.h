#pragma once

// A fake ntfy server on 127.0.0.1: accepts a publish (PUT or POST to "/<topic>", the message as
// the body, options such as Title and Tags as headers) the way ntfy documents it, answering 200
// with the message as JSON, and records each one with its method, path and headers. Scripted
// replies (errors, silence) answer before it does.

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "support/http_test_server.h"

namespace welkinor::testing {

// Told of every publish the server accepts, on the server's thread, before the answer goes out.
// It must not call back into the server.
using NtfyPublishObserver = std::function<void(RecordedRequest const&)>;

class FakeNtfyServer {
public:
    explicit FakeNtfyServer(NtfyPublishObserver observer = {});

    // "http://127.0.0.1:<port>", no trailing "/".
    std::string base_url() const;

    void script(ScriptedReply reply) { m_server.script(std::move(reply)); }
    // Every request as it arrived, answered by the script or not.
    std::vector<RecordedRequest> requests() const { return m_server.requests(); }

private:
    HttpTestServer m_server;
};

}
