#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "data/prefix_range.h"

namespace welkinor {
namespace {

TEST(PrefixUpperBound, IsThePrefixWithItsLastRaisableByteRaised)
{
    using namespace std::string_literals;
    struct Case {
        std::string prefix;
        std::optional<std::string> bound;
    };
    Case const cases[] {
        { "reply:uid:", "reply:uid;" },
        { "reply:uid:42:812", "reply:uid:42:813" },
        { "a", "b" },
        // Letters keep their case; "%" and "_" are bytes like any other.
        { "Reply:<A", "Reply:<B" },
        { "reply:<a%", "reply:<a&" },
        { "reply:<a_", "reply:<a`" },
        // The last byte of a UTF-8 character ("é" is C3 A9) is raised like any byte.
        { "reply:\xC3\xA9", "reply:\xC3\xAA" },
        { "\x7F", "\x80" },
        // 0xFF cannot be raised: the byte before it is, however many there are.
        { "ab\xFF", "ac" },
        { "a\xFF\xFF\xFF", "b" },
        { "\xFE\xFF", "\xFF" },
        // No value lies above every value that begins with these: the range is open above.
        { "", std::nullopt },
        { "\xFF", std::nullopt },
        { "\xFF\xFF", std::nullopt },
        // A NUL byte is a byte too.
        { "a\0"s, "a\x01"s },
    };
    for (auto const& [prefix, bound] : cases)
        EXPECT_EQ(prefix_upper_bound(prefix), bound) << ::testing::PrintToString(prefix);
}

}
}
