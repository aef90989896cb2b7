// welkinor_fake_ai_server: the scripted fake AI provider as a program of its own, for the browser
// tests, which start it beside the test host. Test-only: it is never installed.
//
//   welkinor_fake_ai_server [--model ID]... [--reply TEXT]...
//
// It speaks the OpenAI-compatible format under "/v1" on 127.0.0.1. Each --reply is the answer to
// one chat request, in the order given; then come its default answers: a one-word chat answer
// ("ready") naming the model asked for, and a model list of the given ids (in order; without
// --model, "fake-large" and "fake-small").
//
// Standard output, one line, flushed: the base address ("http://127.0.0.1:<port>/v1"). It runs
// until SIGINT or SIGTERM.

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "stop_signals.h"
#include "support/fake_ai_provider.h"

int main(int argc, char** argv)
{
    using namespace welkinor::testing;
    FakeAiOptions options;
    std::vector<std::string> models;
    std::vector<std::string> replies;
    for (int index = 1; index < argc; ++index) {
        std::string_view const name = argv[index];
        if ((name != "--model" && name != "--reply") || index + 1 == argc) {
            fmt::print(stderr, "usage: welkinor_fake_ai_server [--model ID]... [--reply TEXT]...\n");
            return 2;
        }
        (name == "--model" ? models : replies).emplace_back(argv[++index]);
    }
    if (!models.empty())
        options.models = models;
    options.chat_texts = replies;

    auto const stop_signals = welkinor::testing::block_stop_signals();

    FakeAiProvider provider(options);
    fmt::print("{}\n", provider.base_url());
    std::fflush(stdout);

    welkinor::testing::wait_for_stop_signal(stop_signals);
    return 0;
}
