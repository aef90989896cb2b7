/*
 * Builds the XOAUTH2 initial response and converts bytes to and from base64, standard and
 * URL-safe, over Boost.Beast's codec. Both decoders refuse foreign characters before decoding; the
 * URL-safe decoder maps and pads its input, then hands it to the standard decoder.
 */
#include "mail/sasl.h"

#include <boost/beast/core/detail/base64.hpp>

namespace welkinor {

std::string xoauth2_initial_response(std::string_view username, std::string_view access_token)
{
    std::string response = "user=";
    response += username;
    response += "\x01"
                "auth=Bearer ";
    response += access_token;
    response += "\x01\x01";
    return response;
}

std::string base64_encode(std::string_view bytes)
{
    namespace base64 = boost::beast::detail::base64;
    std::string encoded(base64::encoded_size(bytes.size()), '\0');
    // encoded_size gives the padded length, four characters for every three bytes or part of them;
    // shrinking to what encode reports writing leaves no spare NULs.
    encoded.resize(base64::encode(encoded.data(), bytes.data(), bytes.size()));
    return encoded;
}

std::optional<std::string> base64_decode(std::string_view text)
{
    namespace base64 = boost::beast::detail::base64;
    for (char c : text) {
        bool const valid = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+'
            || c == '/' || c == '=';
        if (!valid)
            return std::nullopt;
    }
    std::string decoded(base64::decoded_size(text.size()), '\0');
    auto const [written, read] = base64::decode(decoded.data(), text.data(), text.size());
    // With the alphabet already checked, decoding can stop early only at an '='; anything after
    // that point other than more '=' is data after the padding.
    if (read != text.size() && text.substr(read).find_first_not_of('=') != std::string_view::npos)
        return std::nullopt;
    decoded.resize(written);
    return decoded;
}

std::string base64url_encode(std::string_view bytes)
{
    auto encoded = base64_encode(bytes);
    for (auto& c : encoded) {
        if (c == '+')
            c = '-';
        else if (c == '/')
            c = '_';
    }
    while (!encoded.empty() && encoded.back() == '=')
        encoded.pop_back();
    return encoded;
}

std::optional<std::string> base64url_decode(std::string_view text)
{
    // A length of 1 mod 4 leaves six bits, less than one byte, so no encoding produces it; 2 or 3
    // mod 4 carry one or two bytes.
    if (text.size() % 4 == 1)
        return std::nullopt;
    std::string standard;
    standard.reserve(text.size() + 3);
    for (char c : text) {
        bool const plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
        if (plain)
            standard.push_back(c);
        else if (c == '-')
            standard.push_back('+');
        else if (c == '_')
            standard.push_back('/');
        else
            return std::nullopt;
    }
    // Restores the padding that the URL-safe form omits, for example two '=' after six characters,
    // so the standard decoder accepts the length.
    while (standard.size() % 4 != 0)
        standard.push_back('=');
    return base64_decode(standard);
}

}
