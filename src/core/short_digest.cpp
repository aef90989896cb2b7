#include "core/short_digest.h"

#include <array>

#include <openssl/sha.h>

namespace welkinor {

std::string short_digest(std::string_view bytes)
{
    std::array<unsigned char, SHA256_DIGEST_LENGTH> digest {};
    SHA256(reinterpret_cast<unsigned char const*>(bytes.data()), bytes.size(), digest.data());
    static constexpr char digits[] = "0123456789abcdef";
    constexpr std::size_t kept_bytes = 8;
    std::string out;
    out.reserve(2 * kept_bytes);
    for (std::size_t i = 0; i < kept_bytes; ++i) {
        out.push_back(digits[digest[i] >> 4]);
        out.push_back(digits[digest[i] & 0x0f]);
    }
    return out;
}

}
