#pragma once

// Header text with encoded words (RFC 2047), prepared for the MIME parser's decoder.

#include <string>
#include <string_view>

namespace welkinor {

// Each run of encoded words of one charset that stand next to each other (white space alone
// between them, which does not count as text) becomes one base64 word holding the bytes of them
// all; everything else stays as it is. The parser's decoder joins the encoded text of such words
// before decoding it, so a base64 word ending in "=" padding ended the decoding there and lost
// the words after it (the way our own builder folds a long subject). Here every word is decoded
// on its own first; a character whose bytes are split over two words comes out whole.
std::string join_encoded_words(std::string_view text);

}
