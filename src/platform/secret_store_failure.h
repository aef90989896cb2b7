#pragma once

// Why the credential store refused a call, and the sentences the person reads about it. Every
// SecretStore reports its failures through these texts, so callers (the keychain check, the data
// status card) can tell the kinds apart from the Error alone.

#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace welkinor {

// What the person can do about a keyring that failed; the keychain check says it too.
inline constexpr std::string_view keyring_advice
    = "Make sure your system keyring (GNOME Keyring or KWallet) is running and unlocked.";

enum class SecretStoreFailureKind {
    // No session bus, no Secret Service on it, or no answer in time.
    CannotAccess,
    // The keyring answered and refused: a dismissed prompt, a locked or missing collection, ...
    PlatformFailure,
    // The stored secret is not text.
    NotUtf8,
};

struct SecretStoreFailure {
    SecretStoreFailureKind kind;
    // The underlying description (a GError message, for instance); never the secret.
    std::string cause;

    static SecretStoreFailure cannot_access(std::string cause);
    static SecretStoreFailure platform_failure(std::string cause);
    static SecretStoreFailure not_utf8();
    // The entry is there but its keyring is locked; `keyring` is the keyring's name when known.
    // Reported as a refusal of the keyring: the entry is neither missing nor removed.
    static SecretStoreFailure locked(std::optional<std::string_view> keyring);

    // The store's own description: "Couldn't access platform secure storage: <cause>", ...
    std::string description() const;
    // The person-facing sentence that a SecretStore returns.
    Error to_error() const;
};

// The kind of failure behind an error text returned by a SecretStore; nothing when the text is
// not one of the store failure texts.
std::optional<SecretStoreFailureKind> classify_secret_store_error(Error const& error);

}
