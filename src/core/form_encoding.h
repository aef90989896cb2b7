#pragma once

// application/x-www-form-urlencoded, the encoding of query strings and form bodies.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace welkinor {

using FormField = std::pair<std::string, std::string>;

// Each byte outside A-Z a-z 0-9 - . _ ~ as %XX (upper-case hex), a space as "+"; the pairs joined
// as "name=value" with "&", in the given order.
std::string form_encode(std::vector<FormField> const& fields);

// The reverse, for a query or a form body from outside: pieces split at "&" (empty ones
// skipped), each at its first "=" (a piece without one is a name with an empty value); "+" is a
// space and %XX a byte; a "%" without two hex digits stays as it is. Bytes that are not UTF-8 become
// U+FFFD. The pairs come in their order, repeats kept.
std::vector<FormField> form_decode(std::string_view text);

}
