#pragma once

// A credential store that lives in memory, for tests: it can be told to refuse every call, and it
// shows what it holds.

#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "platform/secret_store.h"

namespace welkinor {

class MemorySecretStore final : public SecretStore {
public:
    Result<void> set(std::string_view entry, std::string_view secret) override;
    Result<std::optional<std::string>> get(std::string_view entry) override;
    Result<void> remove(std::string_view entry) override;
    Result<std::vector<std::string>> entry_names() override;

    // From now on every call fails with `error` and changes nothing; std::nullopt lets calls work again.
    void fail_with(std::optional<Error> error);

    // A copy of every entry, by name.
    std::map<std::string, std::string> entries() const;

private:
    mutable std::mutex m_mutex;
    std::map<std::string, std::string, std::less<>> m_entries;
    std::optional<Error> m_failure;
};

}
