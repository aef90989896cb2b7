#include "mail/server_place.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace welkinor {
namespace {

// Every place the program names a mail server is written by this one helper.
TEST(ServerPlace, HostAndPortWithAnIpv6AddressInBrackets)
{
    struct Case {
        std::string host;
        std::uint16_t port;
        std::string expected;
    };
    std::vector<Case> const cases = {
        { "imap.example.org", 993, "imap.example.org:993" },
        { "localhost", 1, "localhost:1" },
        { "127.0.0.1", 65535, "127.0.0.1:65535" },
        { "::1", 993, "[::1]:993" },
        { "2001:db8::25", 587, "[2001:db8::25]:587" },
        { "fe80::1%eth0", 143, "[fe80::1%eth0]:143" },
        // The settings accept "[::1]" for this computer: one pair of brackets, not two.
        { "[::1]", 25, "[::1]:25" },
    };
    for (auto const& c : cases)
        EXPECT_EQ(server_place(c.host, c.port), c.expected) << c.host;
}

}
}
