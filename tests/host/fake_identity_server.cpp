// welkinor_fake_identity_server: the fake Microsoft identity platform as a program of its own, for
// the browser tests. Test-only: it is never installed.
//
//   welkinor_fake_identity_server --address ADDRESS [--account personal|work] [--access-token TOKEN]
//
// It signs in the one account ADDRESS (personal by default) with the authorization code flow and
// PKCE, and issues TOKEN ("access-token-1" by default) as every access token. Standard output,
// one line, flushed: the authority ("http://127.0.0.1:<port>/common/oauth2/v2.0"). It runs until
// SIGINT or SIGTERM.

#include <cstdio>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "stop_signals.h"
#include "support/fake_identity_server.h"

namespace {

int usage()
{
    fmt::print(stderr,
        "usage: welkinor_fake_identity_server --address ADDRESS [--account personal|work] [--access-token TOKEN]\n");
    return 2;
}

}

int main(int argc, char** argv)
{
    using namespace welkinor::testing;
    FakeIdentityOptions options;
    std::string address;
    bool personal = true;
    for (int index = 1; index < argc; ++index) {
        std::string_view const name = argv[index];
        if (index + 1 == argc)
            return usage();
        std::string const value = argv[++index];
        if (name == "--address")
            address = value;
        else if (name == "--account" && (value == "personal" || value == "work"))
            personal = value == "personal";
        else if (name == "--access-token")
            options.access_token = value;
        else
            return usage();
    }
    if (address.empty())
        return usage();

    auto const stop_signals = block_stop_signals();
    FakeIdentityServer identity(personal ? personal_account(address) : work_account(address), options);
    fmt::print("{}\n", identity.authority());
    std::fflush(stdout);
    wait_for_stop_signal(stop_signals);
    return 0;
}
