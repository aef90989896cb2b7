#include "mail/encoded_words.h"

#include <glib.h>

#include <optional>

#include "core/text.h"
#include "mail/gmime_handles.h"

namespace welkinor {

namespace {

struct EncodedWord {
    std::string_view charset;
    // The decoded bytes of this word alone.
    std::string bytes;
    // Where the word ends in the text, after its "?=".
    std::size_t end { 0 };
};

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string decode_q(std::string_view encoded)
{
    std::string out;
    for (std::size_t i = 0; i < encoded.size(); ++i) {
        char const c = encoded[i];
        if (c == '_') {
            out += ' ';
        } else if (c == '=' && i + 2 < encoded.size() && g_ascii_isxdigit(encoded[i + 1]) && g_ascii_isxdigit(encoded[i + 2])) {
            out += static_cast<char>(g_ascii_xdigit_value(encoded[i + 1]) * 16 + g_ascii_xdigit_value(encoded[i + 2]));
            i += 2;
        } else {
            out += c;
        }
    }
    return out;
}

// A fresh decoder per word: the padding of one word never reaches into the next.
std::string decode_b(std::string_view encoded)
{
    std::string out(encoded.size() / 4 * 3 + 3, '\0');
    gint state = 0;
    guint save = 0;
    auto const length = g_base64_decode_step(encoded.data(), encoded.size(), reinterpret_cast<guchar*>(out.data()), &state, &save);
    out.resize(length);
    return out;
}

// "=?" charset "?" B or Q "?" encoded text "?=" at `start`, where the charset and the encoded
// text hold no white space and no "?". Q is quoted-printable with "_" for a space.
std::optional<EncodedWord> encoded_word_at(std::string_view text, std::size_t start)
{
    if (text.substr(start, 2) != "=?")
        return std::nullopt;
    auto const charset_end = text.find('?', start + 2);
    if (charset_end == std::string_view::npos || charset_end == start + 2 || charset_end + 2 >= text.size())
        return std::nullopt;
    auto const charset = text.substr(start + 2, charset_end - start - 2);
    char const encoding = text[charset_end + 1];
    if (text[charset_end + 2] != '?')
        return std::nullopt;
    // Every search stops at the next "?", so a text full of broken words is still read in one pass.
    auto const payload_start = charset_end + 3;
    auto const payload_end = text.find('?', payload_start);
    if (payload_end == std::string_view::npos || text.substr(payload_end, 2) != "?=")
        return std::nullopt;
    auto const payload = text.substr(payload_start, payload_end - payload_start);
    for (char const c : charset) {
        if (is_space(c))
            return std::nullopt;
    }
    for (char const c : payload) {
        if (is_space(c))
            return std::nullopt;
    }
    if (encoding == 'B' || encoding == 'b')
        return EncodedWord { charset, decode_b(payload), payload_end + 2 };
    if (encoding == 'Q' || encoding == 'q')
        return EncodedWord { charset, decode_q(payload), payload_end + 2 };
    return std::nullopt;
}

std::size_t skip_space(std::string_view text, std::size_t at)
{
    while (at < text.size() && is_space(text[at]))
        ++at;
    return at;
}

}

std::string join_encoded_words(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    std::size_t copied = 0;
    std::size_t at = text.find("=?");
    while (at != std::string_view::npos) {
        auto first = encoded_word_at(text, at);
        if (!first) {
            at = text.find("=?", at + 1);
            continue;
        }
        auto bytes = std::move(first->bytes);
        auto end = first->end;
        int words = 1;
        auto const charset = text::ascii_lower(first->charset);
        while (true) {
            auto next = encoded_word_at(text, skip_space(text, end));
            if (!next || text::ascii_lower(next->charset) != charset)
                break;
            bytes += next->bytes;
            end = next->end;
            ++words;
        }
        if (words > 1) {
            out.append(text.substr(copied, at - copied));
            gmime::CharBuffer const encoded(g_base64_encode(reinterpret_cast<guchar const*>(bytes.data()), bytes.size()));
            out += "=?";
            out.append(first->charset);
            out += "?B?";
            out += encoded.get();
            out += "?=";
            copied = end;
        }
        at = text.find("=?", end);
    }
    out.append(text.substr(copied));
    return out;
}

}
