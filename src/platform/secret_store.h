#pragma once

// The credential store: where every connection's secret lives (never in the database).

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace welkinor {

class SecretStore {
public:
    virtual ~SecretStore() = default;

    // Creates or overwrites the entry.
    virtual Result<void> set(std::string_view entry, std::string_view secret) = 0;
    // The entry's secret, or nothing when the store has no entry of that name.
    virtual Result<std::optional<std::string>> get(std::string_view entry) = 0;
    // Removes the entry; an entry that does not exist counts as removed.
    virtual Result<void> remove(std::string_view entry) = 0;
    // The name of every entry the store holds for this program, in name order, each once. Entries
    // in a locked keyring are named too, as far as the keyring shows their names while locked:
    // names are no secret, and nothing is unlocked to read them.
    virtual Result<std::vector<std::string>> entry_names() = 0;
};

}
