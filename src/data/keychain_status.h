#pragma once

// The result of checking that the credential store works (the check itself belongs to the data
// status). Only a success is ever cached in the data state.

#include <optional>
#include <string>

namespace welkinor {

struct KeychainStatus {
    bool ok { false };
    // Why the check failed; none when it succeeded.
    std::optional<std::string> message;

    bool operator==(KeychainStatus const&) const = default;
};

}
