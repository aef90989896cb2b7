/*
 * Wraps the application id, the host name and the kernel's random source, and builds random
 * buffers and hex names on any RandomSource, which tests can replace. fill_random loops until the
 * span is full; random_bytes and random_hex are built on it.
 */
#include "platform/system.h"

#include <cerrno>
#include <cstring>

#include <glib.h>
#include <sys/random.h>

namespace welkinor {

std::string_view application_id()
{
    return WELKINOR_APP_ID;
}

std::string host_name()
{
    return g_get_host_name();
}

ssize_t system_random(void* buffer, std::size_t length)
{
    return getrandom(buffer, length, 0);
}

Result<void> fill_random(std::span<std::uint8_t> out, RandomSource const& source)
{
    std::size_t filled = 0;
    while (filled < out.size()) {
        auto const got = source(out.data() + filled, out.size() - filled);
        if (got < 0) {
            // An interrupted read is retried without advancing, and errno is read right after the
            // failing call, before anything else can change it.
            if (errno == EINTR)
                continue;
            return Error::format("the system random source failed: {}", std::strerror(errno));
        }
        // A read that returns zero bytes is an error, so a source that gives nothing cannot keep
        // the loop spinning forever.
        if (got == 0)
            return Error { "the system random source failed: it gave no bytes" };
        filled += static_cast<std::size_t>(got);
    }
    return ok();
}

Result<std::vector<std::uint8_t>> random_bytes(std::size_t count, RandomSource const& source)
{
    // A count of 0 gives an empty vector, and fill_random then returns ok without calling the
    // source.
    std::vector<std::uint8_t> bytes(count);
    TRY(fill_random(bytes, source));
    return bytes;
}

Result<std::string> random_hex(std::size_t count, RandomSource const& source)
{
    static constexpr std::string_view digits = "0123456789abcdef";
    std::string hex;
    hex.reserve(count * 2);
    for (auto const byte : TRY(random_bytes(count, source))) {
        // High nibble first: the byte 0x3a gives "3a".
        hex.push_back(digits[byte >> 4]);
        hex.push_back(digits[byte & 0x0f]);
    }
    return hex;
}

}
