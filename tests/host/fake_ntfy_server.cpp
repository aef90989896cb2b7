// welkinor_fake_ntfy_server: the fake ntfy server as a program of its own, for the browser tests
// and any other test that runs the program beside it. Test-only: it is never installed.
//
//   welkinor_fake_ntfy_server
//
// It accepts publishes (POST or PUT to "/<topic>") on 127.0.0.1 the way ntfy documents them.
//
// Standard output, one line each, flushed: first the base address ("http://127.0.0.1:<port>"),
// then one JSON object per accepted publish, in arrival order:
// {"method": ..., "target": ..., "headers": [[name, value], ...], "body": ...}, the headers as
// sent. It runs until SIGINT or SIGTERM.

#include <cstdio>

#include <fmt/format.h>

#include "core/json.h"
#include "stop_signals.h"
#include "support/fake_ntfy_server.h"

namespace {

void print_publish(welkinor::testing::RecordedRequest const& request)
{
    using namespace welkinor;
    json::OrderedJson line = json::OrderedJson::object();
    line["method"] = request.method;
    line["target"] = request.target;
    json::OrderedJson headers = json::OrderedJson::array();
    for (auto const& header : request.headers)
        headers.push_back(json::OrderedJson::array({ header.name, header.value }));
    line["headers"] = std::move(headers);
    line["body"] = request.body;
    fmt::print("{}\n", json::dump(line));
    std::fflush(stdout);
}

}

int main(int argc, char**)
{
    using namespace welkinor::testing;
    if (argc != 1) {
        fmt::print(stderr, "usage: welkinor_fake_ntfy_server\n");
        return 2;
    }

    auto const stop_signals = block_stop_signals();

    FakeNtfyServer ntfy(print_publish);
    fmt::print("{}\n", ntfy.base_url());
    std::fflush(stdout);

    wait_for_stop_signal(stop_signals);
    return 0;
}
