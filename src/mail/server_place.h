#pragma once

// How a mail server's place is written wherever the program names it (an error text, the log):
// "host:port", with an IPv6 address in brackets ("[::1]:993"), since its own colons would
// otherwise run into the port's.

#include <cstdint>
#include <string>
#include <string_view>

namespace welkinor {

// "host:port", or "[host]:port" for a host with a colon (an IPv6 address). A host already written
// in brackets (the settings accept "[::1]" for this computer) keeps its one pair.
std::string server_place(std::string_view host, std::uint16_t port);

}
