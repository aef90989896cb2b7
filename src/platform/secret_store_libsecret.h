#pragma once

// The credential store on Linux: the Secret Service (GNOME Keyring, KWallet) through libsecret.
// Each entry is an item with the attributes service = the application id and account = the entry
// name, so `secret-tool lookup service <id> account <entry>` finds it too.

#include <chrono>
#include <string>

#include "platform/secret_store.h"

namespace welkinor {

class LibsecretStore final : public SecretStore {
public:
    static constexpr std::chrono::milliseconds default_call_limit { std::chrono::seconds(10) };

    // `service` is the application id in the product; tests give each test its own.
    // Every call gives up after `call_limit`, since a keyring that hangs must not hang the caller.
    explicit LibsecretStore(std::string service, std::chrono::milliseconds call_limit = default_call_limit);

    // Each call blocks the calling thread (any thread, the GTK main thread included) for at most
    // the call limit; it runs libsecret on a private main context of its own.
    Result<void> set(std::string_view entry, std::string_view secret) override;
    Result<std::optional<std::string>> get(std::string_view entry) override;
    Result<void> remove(std::string_view entry) override;
    // Every account of an item whose service is this store's, whatever schema wrote the item.
    Result<std::vector<std::string>> entry_names() override;

private:
    std::string m_service;
    std::chrono::milliseconds m_call_limit;
};

}
