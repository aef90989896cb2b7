/*
 * Checks the platform helpers. The application id is compared with a literal and the host name
 * with the system's own gethostname. fill_random is driven through a scripted read function that
 * gives short reads and EINTR failures, a function that fails outright and one that returns 0.
 * random_bytes is then checked against the real kernel source.
 */
#include "platform/system.h"

#include <cerrno>
#include <climits>

#include <gtest/gtest.h>
#include <unistd.h>

namespace welkinor {
namespace {

TEST(System, ApplicationIdAndHostName)
{
    EXPECT_EQ(application_id(), "com.bramblight.welkinor");
    // The extra byte and the zeroing brace initialiser keep the buffer NUL-terminated, even if
    // gethostname fills it to the limit.
    char expected[HOST_NAME_MAX + 1] {};
    ASSERT_EQ(gethostname(expected, sizeof expected), 0);
    EXPECT_EQ(host_name(), expected);
}

// A source that hands out 0, 1, 2, ... a few bytes at a time and is interrupted now and then.
struct ScriptedSource {
    std::uint8_t next = 0;
    int calls = 0;
    ssize_t operator()(void* buffer, std::size_t length)
    {
        // Every third call fails with EINTR, and the other calls give at most 5 bytes. For 23
        // bytes, calls 1 and 2 give 10, call 3 is interrupted, calls 4 and 5 reach 20, call 6 is
        // interrupted and call 7 gives the last 3.
        if (++calls % 3 == 0) {
            errno = EINTR;
            return -1;
        }
        auto const count = std::min<std::size_t>(length, 5);
        for (std::size_t i = 0; i < count; ++i)
            static_cast<std::uint8_t*>(buffer)[i] = next++;
        return static_cast<ssize_t>(count);
    }
};

TEST(System, FillRandomReadsAgainAfterShortReadsAndInterruptions)
{
    // The 0xEE fill shows any byte left unwritten, because none of the expected values 0 to 22
    // equals it.
    std::vector<std::uint8_t> bytes(23, 0xEE);
    ScriptedSource source;
    ASSERT_FALSE(fill_random(bytes, std::ref(source)).is_error());
    for (std::size_t i = 0; i < bytes.size(); ++i)
        EXPECT_EQ(bytes[i], i) << i;
}

TEST(System, FillRandomReportsAFailingSource)
{
    std::vector<std::uint8_t> bytes(8);
    auto const failed = fill_random(bytes, [](void*, std::size_t) -> ssize_t {
        errno = ENOSYS;
        return -1;
    });
    ASSERT_TRUE(failed.is_error());
    EXPECT_EQ(failed.error().text, "the system random source failed: Function not implemented");

    auto const empty = fill_random(bytes, [](void*, std::size_t) -> ssize_t { return 0; });
    ASSERT_TRUE(empty.is_error());
}

TEST(System, RandomBytesFromTheKernel)
{
    auto const first = random_bytes(32);
    auto const second = random_bytes(32);
    ASSERT_FALSE(first.is_error());
    ASSERT_FALSE(second.is_error());
    EXPECT_EQ(first.value().size(), 32u);
    // Two equal 32-byte draws count as a failure.
    EXPECT_NE(first.value(), second.value());
    EXPECT_TRUE(random_bytes(0).value().empty());
}

}
}
