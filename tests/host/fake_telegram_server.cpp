// welkinor_fake_telegram_server: the fake Telegram Bot API as a program of its own, for the
// browser tests and any other test that runs the program beside it. Test-only: it is never
// installed.
//
//   welkinor_fake_telegram_server --token TOKEN [--username NAME]
//
// It serves POST /bot<TOKEN>/<method> on 127.0.0.1 (getMe, getUpdates, sendMessage,
// editMessageText, answerCallbackQuery) in the Bot API's format and accepts only TOKEN; getMe
// reports NAME (welkinor_test_bot without it). Two control addresses for the test:
//   POST /__updates   queues the body, one update object or an array of them; answers their ids
//   GET  /__calls     every Bot API call so far: [{"method":…, "body":…}, …]
//
// Standard output, one line, flushed: the base address ("http://127.0.0.1:<port>"). It runs
// until SIGINT or SIGTERM.

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "stop_signals.h"
#include "support/fake_telegram_server.h"

namespace {

int usage()
{
    fmt::print(stderr, "usage: welkinor_fake_telegram_server --token TOKEN [--username NAME]\n");
    return 2;
}

}

int main(int argc, char** argv)
{
    using namespace welkinor::testing;
    std::optional<std::string> token;
    std::optional<std::string> username;
    for (int index = 1; index < argc; ++index) {
        std::string_view const name = argv[index];
        if (index + 1 == argc)
            return usage();
        std::string const value = argv[++index];
        if (name == "--token")
            token = value;
        else if (name == "--username")
            username = value;
        else
            return usage();
    }
    if (!token)
        return usage();

    auto const stop_signals = welkinor::testing::block_stop_signals();

    FakeTelegramServer telegram(*token);
    if (username)
        telegram.set_username(*username);
    fmt::print("{}\n", telegram.base_url());
    std::fflush(stdout);

    welkinor::testing::wait_for_stop_signal(stop_signals);
    return 0;
}
