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

}
