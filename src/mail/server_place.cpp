/*
 * Writes host:port, bracketing an unbracketed host with a colon, so IPv6 colons stay apart from
 * the port's.
 */
#include "mail/server_place.h"

#include <fmt/format.h>

namespace welkinor {

std::string server_place(std::string_view host, std::uint16_t port)
{
    bool const bracketed = host.starts_with('[') && host.ends_with(']');
    if (!bracketed && host.find(':') != std::string_view::npos)
        return fmt::format("[{}]:{}", host, port);
    return fmt::format("{}:{}", host, port);
}

}
