// LibsecretStore against a gnome-keyring-daemon that has no keyring: storing would need a prompt
// to create one, and with no display (and no prompter on the bus) that prompt can never be shown.

#include <chrono>

#include <gtest/gtest.h>

#include "platform/secret_store_failure.h"
#include "platform/secret_store_libsecret.h"
#include "support/keyring_session.h"

namespace welkinor {
namespace {

using testing::KeyringDaemon;
using testing::KeyringSessionEnvironment;
using testing::per_test_service_name;

::testing::Environment* const keyring_environment
    = ::testing::AddGlobalTestEnvironment(new KeyringSessionEnvironment(KeyringDaemon::WithoutKeyring));

TEST(LibsecretStoreWithoutKeyring, StoringFailsAsPlatformFailureWithoutWaitingOnAPrompt)
{
    // A fresh service name per test keeps this test's entries apart from the others'.
    LibsecretStore store(per_test_service_name());
    auto const started = std::chrono::steady_clock::now();
    // With no keyring to store into, set has to fail instead of waiting on a prompt to create one.
    auto const stored = store.set("connection-7", "never stored");
    auto const took = std::chrono::steady_clock::now() - started;

    ASSERT_TRUE(stored.is_error());
    // Classed as PlatformFailure, not CannotAccess: the keyring service was reached but could not
    // store.
    EXPECT_EQ(classify_secret_store_error(stored.error()), SecretStoreFailureKind::PlatformFailure) << stored.error().text;
    // The secret must not appear in the error text.
    EXPECT_EQ(stored.error().text.find("never stored"), std::string::npos);
    // Far under half the default limit, so the failure is immediate rather than a time-out.
    EXPECT_LT(took, LibsecretStore::default_call_limit / 2);
}

TEST(LibsecretStoreWithoutKeyring, ReadingAndRemovingFindNothing)
{
    LibsecretStore store(per_test_service_name());
    // With no keyring there is nothing to find, so reading, removing and listing all succeed empty
    // instead of failing.
    auto const got = store.get("connection-7");
    ASSERT_FALSE(got.is_error()) << got.error().text;
    EXPECT_EQ(got.value(), std::nullopt);
    auto const removed = store.remove("connection-7");
    EXPECT_FALSE(removed.is_error()) << removed.error().text;
    auto const names = store.entry_names();
    ASSERT_FALSE(names.is_error()) << names.error().text;
    EXPECT_EQ(names.value(), std::vector<std::string> {});
}

}
}
