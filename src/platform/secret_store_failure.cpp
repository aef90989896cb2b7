/*
 * Builds credential-store failures, turns them into the texts the person reads, and reads those
 * texts back into a failure kind. to_error puts description() after unreachable_intro,
 * keyring_advice and an opening parenthesis. classify_secret_store_error strips the same pieces in
 * the same order. Any change to a prefix or to the format in to_error must therefore be made in
 * both places, or classification returns nothing.
 */
#include "platform/secret_store_failure.h"

#include <fmt/format.h>

namespace welkinor {

namespace {

constexpr std::string_view cannot_access_prefix = "Couldn't access platform secure storage: ";
constexpr std::string_view platform_failure_prefix = "Platform secure storage failure: ";
constexpr std::string_view not_utf8_text = "Data is not UTF-8 encoded";

constexpr std::string_view unreachable_intro
    = "Welkinor could not reach your computer's keychain, so it will not save passwords. ";

}

SecretStoreFailure SecretStoreFailure::cannot_access(std::string cause)
{
    return { SecretStoreFailureKind::CannotAccess, std::move(cause) };
}

SecretStoreFailure SecretStoreFailure::platform_failure(std::string cause)
{
    return { SecretStoreFailureKind::PlatformFailure, std::move(cause) };
}

SecretStoreFailure SecretStoreFailure::not_utf8()
{
    return { SecretStoreFailureKind::NotUtf8, {} };
}

SecretStoreFailure SecretStoreFailure::locked(std::optional<std::string_view> keyring)
{
    // An empty keyring name is treated like an unknown one, so the text never shows empty quotes.
    if (!keyring || keyring->empty())
        return platform_failure("the keyring that holds this entry is locked");
    return platform_failure(fmt::format("the keyring '{}' that holds this entry is locked", *keyring));
}

std::string SecretStoreFailure::description() const
{
    switch (kind) {
    case SecretStoreFailureKind::CannotAccess:
        return fmt::format("{}{}", cannot_access_prefix, cause);
    case SecretStoreFailureKind::PlatformFailure:
        return fmt::format("{}{}", platform_failure_prefix, cause);
    case SecretStoreFailureKind::NotUtf8:
        return std::string(not_utf8_text);
    }
    // Reached only for a kind value outside the three enumerators.
    return std::string(platform_failure_prefix) + cause;
}

Error SecretStoreFailure::to_error() const
{
    // Only an unreachable keyring gets the advice: a secret that is not text is a fault of the
    // entry, and no keyring restart mends it.
    if (kind == SecretStoreFailureKind::NotUtf8)
        return Error { description() };
    // For CannotAccess with cause X, the text is the intro, the advice, then " (Couldn't access
    // platform secure storage: X)".
    return Error::format("{}{} ({})", unreachable_intro, keyring_advice, description());
}

std::optional<SecretStoreFailureKind> classify_secret_store_error(Error const& error)
{
    std::string_view text = error.text;
    // NotUtf8 errors carry the bare description, so they are matched whole before any prefix
    // check.
    if (text == not_utf8_text)
        return SecretStoreFailureKind::NotUtf8;
    if (!text.starts_with(unreachable_intro))
        return std::nullopt;
    // The advice is followed by the space and opening parenthesis that to_error puts before the
    // description.
    auto const open = fmt::format("{} (", keyring_advice);
    text.remove_prefix(unreachable_intro.size());
    if (!text.starts_with(open))
        return std::nullopt;
    text.remove_prefix(open.size());
    if (text.starts_with(cannot_access_prefix))
        return SecretStoreFailureKind::CannotAccess;
    if (text.starts_with(platform_failure_prefix))
        return SecretStoreFailureKind::PlatformFailure;
    // A text with the intro and advice but neither known prefix is not counted as a store failure.
    return std::nullopt;
}

}
