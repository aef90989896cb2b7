#pragma once

// The text the person sees while the program runs without its data file: set at start when the
// file cannot be opened, and again when delete-everything has taken the file away but cannot
// put a fresh one in its place.

#include <string>
#include <string_view>

namespace welkinor {

// The start-up error with the database's own description of the failure inside the parentheses.
std::string startup_error_text(std::string_view failure);

}
