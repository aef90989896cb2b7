// welkinor_fake_stripe_server: the fake Stripe API as a program of its own, for the browser tests
// and any other test that runs the program beside it. Test-only: it is never installed.
//
//   welkinor_fake_stripe_server --key KEY [--invoices FILE]
//
// It serves GET /v1/invoices on 127.0.0.1 in Stripe's list format over the invoices in FILE (a
// JSON array of Stripe invoice objects, newest first; none without it) and accepts only KEY.
//
// Standard output, one line, flushed: the base address ("http://127.0.0.1:<port>"). It runs
// until SIGINT or SIGTERM.

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "core/json.h"
#include "stop_signals.h"
#include "support/fake_stripe_server.h"

namespace {

int usage()
{
    fmt::print(stderr, "usage: welkinor_fake_stripe_server --key KEY [--invoices FILE]\n");
    return 2;
}

}

int main(int argc, char** argv)
{
    using namespace welkinor;
    using namespace welkinor::testing;
    FakeStripeOptions options;
    std::vector<json::Json> invoices;
    bool have_key = false;
    for (int index = 1; index < argc; ++index) {
        std::string_view const name = argv[index];
        if (index + 1 == argc)
            return usage();
        std::string const value = argv[++index];
        if (name == "--key") {
            options.accepted_key = value;
            have_key = true;
        } else if (name == "--invoices") {
            std::ifstream file(value, std::ios::binary);
            std::string const text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
            auto parsed = json::parse(text);
            if (!file || parsed.is_error() || !parsed.value().is_array()) {
                fmt::print(stderr, "welkinor_fake_stripe_server: {} is not a JSON array\n", value);
                return 2;
            }
            for (auto& invoice : parsed.value())
                invoices.push_back(std::move(invoice));
        } else {
            return usage();
        }
    }
    if (!have_key)
        return usage();

    auto const stop_signals = welkinor::testing::block_stop_signals();

    FakeStripeServer stripe(options);
    stripe.set_invoices(std::move(invoices));
    fmt::print("{}\n", stripe.base_url());
    std::fflush(stdout);

    welkinor::testing::wait_for_stop_signal(stop_signals);
    return 0;
}
