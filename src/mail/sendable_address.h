#pragma once

// Whether mail can go out from or to an address. Every place where an outgoing address enters
// (a mailbox being added, a draft waiting for approval, a reply address, an imported customer
// address) asks this one question before it keeps the address, so that nothing is accepted
// which every send would then refuse.

#include <string_view>
#include <variant>

#include "mail/addr_spec.h"

namespace welkinor {

enum class AddressFault : unsigned char {
    // Not one plain address (`is_valid_email`): empty, several, a name with the address in angle
    // brackets, no domain with a point in it.
    NotOnePlainAddress,
    // One plain address, but not one that the SMTP envelope and a 7-bit header carry exactly as
    // written: a character outside ASCII (a Unicode domain goes out only in its "xn--" form), a
    // second "@", a character the address syntax does not allow.
    NotSendableAsWritten,
};

// `address` as it will be used: callers trim it (or put it on one line) first. On success, the
// address split into its parts, which are exactly its text.
std::variant<AddrSpec, AddressFault> sendable_address(std::string_view address);

bool can_be_sent(std::string_view address);

}
