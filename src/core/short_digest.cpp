/*
 * Hashes the bytes with SHA-256 and writes the first eight digest bytes as lower-case hexadecimal,
 * two digits each, with no separator.
 */
#include "core/short_digest.h"

#include <array>
#include <span>

#include <fmt/format.h>
#include <openssl/sha.h>

namespace welkinor {

std::string short_digest(std::string_view bytes)
{
    std::array<unsigned char, SHA256_DIGEST_LENGTH> digest {};
    SHA256(reinterpret_cast<unsigned char const*>(bytes.data()), bytes.size(), digest.data());
    constexpr std::size_t kept_bytes = 8;
    return fmt::format("{:02x}", fmt::join(std::span(digest).first<kept_bytes>(), ""));
}

}
