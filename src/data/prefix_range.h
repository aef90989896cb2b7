#pragma once

// The text values that begin with a prefix, as a range of values an index can serve.
//
// A condition on the start of a value (substr, LIKE, GLOB) is tested row by row: no index helps,
// so its cost grows with the table. The same set is a range: SQLite compares text byte by byte
// (the BINARY collation every column here has), so the values that begin with the prefix are
// exactly those at or above it and below its upper bound. Unlike LIKE the range keeps letter case
// and gives "%" and "_" no meaning.

#include <optional>
#include <string>
#include <string_view>

namespace welkinor {

// The least value above every value that begins with `prefix`: the prefix without its trailing
// 0xFF bytes, with its last byte raised by one. None when no such value exists (an empty prefix,
// or one of 0xFF bytes alone): every value at or above the prefix then begins with it.
std::optional<std::string> prefix_upper_bound(std::string_view prefix);

}
