/*
 * Sorts an address into sendable or one of two faults: first the plain-address check, then the
 * stricter addr-spec parse, whose parts are returned on success.
 */
#include "mail/sendable_address.h"

#include "mail/mail_config.h"

namespace welkinor {

std::variant<AddrSpec, AddressFault> sendable_address(std::string_view address)
{
    if (!is_valid_email(address))
        return AddressFault::NotOnePlainAddress;
    auto parsed = parse_addr_spec(address);
    if (parsed.is_error())
        return AddressFault::NotSendableAsWritten;
    return parsed.release_value();
}

bool can_be_sent(std::string_view address)
{
    return std::holds_alternative<AddrSpec>(sendable_address(address));
}

}
