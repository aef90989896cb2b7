/*
 * Keeps secrets in a map keyed by entry name, and lets a test make set, get or remove fail with a
 * chosen message by filling the matching refuse_ field. Each check comes before the map is
 * touched, so a refused call changes nothing.
 */
#pragma once

// An in-memory credential store for unit tests, with switches that make each operation fail.

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "platform/secret_store.h"

namespace welkinor::testing {

class FakeSecretStore final : public SecretStore {
public:
    Result<void> set(std::string_view entry, std::string_view secret) override
    {
        if (refuse_set)
            return Error { *refuse_set };
        entries[std::string(entry)] = std::string(secret);
        return ok();
    }

    Result<std::optional<std::string>> get(std::string_view entry) override
    {
        if (refuse_get)
            return Error { *refuse_get };
        auto const found = entries.find(std::string(entry));
        if (found == entries.end())
            return std::optional<std::string>();
        return std::optional<std::string>(found->second);
    }

    Result<void> remove(std::string_view entry) override
    {
        if (refuse_remove)
            return Error { *refuse_remove };
        // Erasing an absent entry is no error.
        entries.erase(std::string(entry));
        return ok();
    }

    // Public, so tests can seed and inspect entries directly.
    std::map<std::string, std::string> entries;
    std::optional<std::string> refuse_set;
    std::optional<std::string> refuse_get;
    std::optional<std::string> refuse_remove;
};

}
