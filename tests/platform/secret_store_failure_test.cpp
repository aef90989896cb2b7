/*
 * Checks that each SecretStoreFailure builds its exact user-facing text, and that
 * classify_secret_store_error maps that text back to the same kind. The kind therefore survives a
 * trip through a plain Error carrying only text. Texts that merely resemble these patterns must
 * classify as no kind.
 */
#include "platform/secret_store_failure.h"

#include <gtest/gtest.h>

namespace welkinor {
namespace {

// Shared lead-in of every failure text except not_utf8, which stands alone. It ends with a space
// so the bracketed detail follows directly.
constexpr std::string_view intro = "Welkinor could not reach your computer's keychain, so it will not save passwords. "
                                   "Make sure your system keyring (GNOME Keyring or KWallet) is running and unlocked. ";

struct FailureCase {
    SecretStoreFailure failure;
    std::string text;
};

TEST(SecretStoreFailure, TextsAndTheirKinds)
{
    // locked(std::nullopt) and locked("") both leave out the quoted name and give identical texts.
    std::vector<FailureCase> const cases {
        { SecretStoreFailure::cannot_access("Could not connect: No such file or directory"),
            fmt::format("{}(Couldn't access platform secure storage: Could not connect: No such file or directory)", intro) },
        { SecretStoreFailure::platform_failure("Cannot create an item in a locked collection"),
            fmt::format("{}(Platform secure storage failure: Cannot create an item in a locked collection)", intro) },
        { SecretStoreFailure::not_utf8(), "Data is not UTF-8 encoded" },
        { SecretStoreFailure::locked("Login"),
            fmt::format("{}(Platform secure storage failure: the keyring 'Login' that holds this entry is locked)", intro) },
        { SecretStoreFailure::locked(std::nullopt),
            fmt::format("{}(Platform secure storage failure: the keyring that holds this entry is locked)", intro) },
        { SecretStoreFailure::locked(""),
            fmt::format("{}(Platform secure storage failure: the keyring that holds this entry is locked)", intro) },
    };
    for (auto const& [failure, text] : cases) {
        auto const error = failure.to_error();
        EXPECT_EQ(error.text, text);
        // The round trip: the kind is recovered from the text alone.
        EXPECT_EQ(classify_secret_store_error(error), failure.kind) << text;
    }
}

TEST(SecretStoreFailure, OtherTextsHaveNoKind)
{
    // These are near misses: the detail without the intro, the intro with an unknown detail, and
    // the not-UTF-8 text with a trailing period. Each must give no kind, so matching is exact
    // rather than a prefix or substring search.
    for (std::string const& text : std::vector<std::string> {
             "Attribute account is invalid: it is not UTF-8 text",
             "",
             "Couldn't access platform secure storage: reason",
             fmt::format("{}(something else)", intro),
             "Data is not UTF-8 encoded.",
         })
        EXPECT_EQ(classify_secret_store_error(Error { text }), std::nullopt) << text;
}

}
}
