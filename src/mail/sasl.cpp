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
    if (read != text.size() && text.substr(read).find_first_not_of('=') != std::string_view::npos)
        return std::nullopt;
    decoded.resize(written);
    return decoded;
}

}
