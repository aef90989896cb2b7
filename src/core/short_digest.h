#pragma once

// A short fingerprint of some bytes, for where two texts must be told apart without keeping
// them: what a reply keeps of the mail it answers, and the key that mail's reply is stored under.

#include <string>
#include <string_view>

namespace welkinor {

// The first 16 hexadecimal digits (64 bits) of the bytes' SHA-256, in lower case. Sixty-four bits
// keep two different texts of one sender apart; the full digest would only lengthen every key.
std::string short_digest(std::string_view bytes);

}
