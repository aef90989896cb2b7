/*
 * Tests parse_addr_spec, which accepts exactly one bare address and splits it into its local part
 * and domain. Also tests sendable_address and can_be_sent, which decide whether such an address
 * can go out as written. Each case carries its own text, so a failure names the input. The
 * accepted and refused lists pin the length limits: at most 64 bytes of local part, 63 per domain
 * label, 254 in all.
 */
#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include "mail/addr_spec.h"
#include "mail/sendable_address.h"

namespace welkinor {
namespace {

TEST(AddrSpec, AcceptsAddressesAndSplitsThem)
{
    // One accepted input with the parts it must split into.
    struct Case {
        std::string text;
        std::string local;
        std::string domain;
    };
    // 64 bytes is the longest local part accepted. The refused list has a 65-byte one.
    std::string const long_local(64, 'l');
    // 63 bytes is the longest domain label accepted. The refused list has a 64-byte one.
    std::string const long_label(63, 'd');
    // 64 + 1 + 63 + 1 + 63 + 1 + 61 = 254 bytes.
    std::string const longest = long_local + "@" + long_label + "." + long_label + "." + std::string(61, 'e');
    ASSERT_EQ(longest.size(), 254u);
    // Covers quoted local parts, including an escaped quote and an @ inside quotes, bracketed IPv4
    // and tagged IPv6 literals, and ASCII "xn--" domains in mixed case.
    for (auto const& c : std::vector<Case> {
             { "a@example.com", "a", "example.com" },
             { "first.last+tag@sub.example.co.uk", "first.last+tag", "sub.example.co.uk" },
             { "!#$%&'*+-/=?^_`{|}~@example.com", "!#$%&'*+-/=?^_`{|}~", "example.com" },
             { "\"john doe\"@example.com", "\"john doe\"", "example.com" },
             { "\"a\\\"b@c\"@example.com", "\"a\\\"b@c\"", "example.com" },
             { "x@localhost", "x", "localhost" },
             { "x@Xn--Bcher-Kva.Example", "x", "Xn--Bcher-Kva.Example" },
             { "bob@xn--pld.com", "bob", "xn--pld.com" },
             { "bob@xn--bcher-kva.de", "bob", "xn--bcher-kva.de" },
             { "user@[192.0.2.1]", "user", "[192.0.2.1]" },
             { "user@[IPv6:2001:db8::1]", "user", "[IPv6:2001:db8::1]" },
             { long_local + "@example.com", long_local, "example.com" },
             { longest, long_local, long_label + "." + long_label + "." + std::string(61, 'e') },
         }) {
        auto const parsed = parse_addr_spec(c.text);
        ASSERT_FALSE(parsed.is_error()) << c.text << ": " << parsed.error().text;
        EXPECT_EQ(parsed->local_part, c.local);
        EXPECT_EQ(parsed->domain, c.domain);
        // text() must give back the input exactly, so parsing keeps case and quoting.
        EXPECT_EQ(parsed->text(), c.text);
    }
}

TEST(AddrSpec, RefusesWhatIsNotOneBareAddress)
{
    // Refused: missing or doubled @, dots at the edges or doubled, spaces, comments and commas,
    // display names and angle brackets, surrounding white space, hyphens at label edges,
    // underscores, control characters, non-ASCII text, malformed address literals and over-long
    // parts.
    std::vector<std::string> const refused {
        "",
        "plain",
        "@example.com",
        "a@",
        "a@b@example.com",
        "a..b@example.com",
        ".a@example.com",
        "a.@example.com",
        "a b@example.com",
        "a(b)@example.com",
        "a,b@example.com",
        "Ann <a@example.com>",
        "<a@example.com>",
        " a@example.com",
        "a@example.com ",
        "a@exa mple.com",
        "a@-example.com",
        "a@example-.com",
        "a@example..com",
        "a@.example.com",
        "a@example.com.",
        "a@ex_ample.com",
        "a@" + std::string(64, 'd') + ".com",
        "a\r\n@example.com",
        "a@example.com\r\nRCPT TO:<b@example.com>",
        "a@example.com\n",
        "a\r@example.com",
        "a\t@example.com",
        std::string("a\0@example.com", 14),
        "\"unclosed@example.com",
        "\"a\"b@example.com",
        "\"a\\\"@example.com",
        "\"tab\there\"@example.com",
        "jörg@example.com",
        "a@exämple.com",
        "ann@bücher.de",
        "a@[300.1.1.1]",
        "a@[192.0.2.1",
        "a@[IPv6:zz::1]",
        "a@[2001:db8::1]",
        "a@[]",
        std::string(65, 'l') + "@example.com",
        std::string(64, 'l') + "@" + std::string(63, 'd') + "." + std::string(63, 'd') + "." + std::string(62, 'e'),
    };
    // Each refused text is named if it parses.
    for (auto const& text : refused)
        EXPECT_TRUE(parse_addr_spec(text).is_error()) << text;
}

TEST(SendableAddress, OnePlainAsciiAddressCanBeSent)
{
    using Verdict = std::variant<std::monostate, AddressFault>;
    constexpr Verdict sendable {};
    struct Case {
        std::string text;
        Verdict expected;
    };
    // Some texts that parse_addr_spec accepts, such as one at localhost or a quoted local part
    // with a space, are expected as NotOnePlainAddress here. So the expected fault is set case by
    // case, not by whether the text parses.
    for (auto const& c : std::vector<Case> {
             { "ann@example.com", sendable },
             { "\"ann@home\"@example.com", sendable },
             { "ann@[192.0.2.1].example", AddressFault::NotSendableAsWritten },
             // A domain in its ASCII ("xn--") form is sent as written, whatever it stands for.
             { "bob@xn--pld.com", sendable },
             { "bob@xn--bcher-kva.de", sendable },
             { "bob@Xn--Bcher-Kva.De", sendable },
             // The Unicode form of a domain, or a Unicode local part, no send can carry.
             { "ann@bücher.de", AddressFault::NotSendableAsWritten },
             { "jörg@example.com", AddressFault::NotSendableAsWritten },
             { "ann@home@example.com", AddressFault::NotSendableAsWritten },
             { "ann@exa_mple.com", AddressFault::NotSendableAsWritten },
             // Not one plain address at all.
             { "", AddressFault::NotOnePlainAddress },
             { "ann@localhost", AddressFault::NotOnePlainAddress },
             { "Ann <ann@example.com>", AddressFault::NotOnePlainAddress },
             { "\"ann smith\"@example.com", AddressFault::NotOnePlainAddress },
             { "a@example.com, b@example.com", AddressFault::NotOnePlainAddress },
             { "ann@bücher", AddressFault::NotOnePlainAddress },
             // The caller trims: white space around the address is not part of one.
             { " ann@example.com", AddressFault::NotSendableAsWritten },
         }) {
        SCOPED_TRACE(c.text);
        auto const checked = sendable_address(c.text);
        if (std::holds_alternative<std::monostate>(c.expected)) {
            // A sendable text comes back as an AddrSpec that reproduces it exactly.
            ASSERT_TRUE(std::holds_alternative<AddrSpec>(checked));
            EXPECT_EQ(std::get<AddrSpec>(checked).text(), c.text);
            // can_be_sent must agree with sendable_address in both branches.
            EXPECT_TRUE(can_be_sent(c.text));
        } else {
            ASSERT_TRUE(std::holds_alternative<AddressFault>(checked));
            EXPECT_EQ(std::get<AddressFault>(checked), std::get<AddressFault>(c.expected));
            EXPECT_FALSE(can_be_sent(c.text));
        }
    }
}

}
}
