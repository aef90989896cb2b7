/*
 * Converts between ordered name-value fields and form-encoded text. form_encode escapes each name
 * and value with append_encoded and joins them as name=value with '&'; form_decode reverses this
 * with decode_component. Field order and repeated names are kept both ways.
 */
#include "core/form_encoding.h"

#include "core/hex_digit.h"
#include "core/text.h"

namespace welkinor {

namespace {

void append_encoded(std::string& out, std::string_view text)
{
    constexpr char hex[] = "0123456789ABCDEF";
    for (char c : text) {
        auto const byte = static_cast<unsigned char>(c);
        // Only letters, digits and -._~ pass unchanged. A space becomes '+', and every other byte,
        // UTF-8 bytes included, becomes upper-case %XX, so "a b&" gives "a+b%26".
        bool const unreserved = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z')
            || (byte >= '0' && byte <= '9') || byte == '-' || byte == '.' || byte == '_' || byte == '~';
        if (unreserved) {
            out.push_back(c);
        } else if (byte == ' ') {
            out.push_back('+');
        } else {
            out.push_back('%');
            out.push_back(hex[byte >> 4]);
            out.push_back(hex[byte & 0x0F]);
        }
    }
}

std::string decode_component(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t index = 0; index < text.size(); ++index) {
        char const c = text[index];
        // A '%' is decoded only when two hex digits follow it; otherwise it stays literal, as in
        // "%zz".
        if (c == '+') {
            out.push_back(' ');
        } else if (c == '%' && index + 2 < text.size() && hex_digit_value(text[index + 1]) >= 0
            && hex_digit_value(text[index + 2]) >= 0) {
            out.push_back(static_cast<char>(hex_digit_value(text[index + 1]) * 16 + hex_digit_value(text[index + 2])));
            index += 2;
        } else {
            out.push_back(c);
        }
    }
    return text::to_valid_utf8(out);
}

}

std::vector<FormField> form_decode(std::string_view text)
{
    std::vector<FormField> pairs;
    while (!text.empty()) {
        auto const end = text.find('&');
        auto const piece = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view {} : text.substr(end + 1);
        // Empty pieces from "&&" or a trailing '&' are skipped. Only the first '=' splits, so
        // "a=b=c" gives "a" and "b=c".
        if (piece.empty())
            continue;
        auto const equals = piece.find('=');
        if (equals == std::string_view::npos)
            pairs.emplace_back(decode_component(piece), std::string {});
        else
            pairs.emplace_back(decode_component(piece.substr(0, equals)), decode_component(piece.substr(equals + 1)));
    }
    return pairs;
}

std::string form_encode(std::vector<FormField> const& fields)
{
    std::string out;
    for (auto const& [name, value] : fields) {
        if (!out.empty())
            out.push_back('&');
        append_encoded(out, name);
        // The '=' is written even for an empty value, so a decoded bare "flag" encodes back as
        // "flag=".
        out.push_back('=');
        append_encoded(out, value);
    }
    return out;
}

}
