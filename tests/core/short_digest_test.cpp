#include "core/short_digest.h"

#include <gtest/gtest.h>

namespace welkinor {
namespace {

// The first eight bytes of SHA-256 as the standard's own examples give them, and bytes beyond
// text (a zero byte, a byte that is no UTF-8) count like any other.
TEST(ShortDigest, IsTheStartOfTheSha256InLowerCaseHex)
{
    struct Case {
        std::string_view bytes;
        char const* digest;
    };
    Case const cases[] {
        { "abc", "ba7816bf8f01cfea" },
        { "", "e3b0c44298fc1c14" },
        { "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", "248d6a61d20638b8" },
    };
    for (auto const& [bytes, digest] : cases)
        EXPECT_EQ(short_digest(bytes), digest) << bytes;
    EXPECT_NE(short_digest(std::string_view("a\0b", 3)), short_digest("a"));
    EXPECT_NE(short_digest("\xff"), short_digest("\xfe"));
}

}
}
