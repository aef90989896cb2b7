// Adding a connection when the keyring refuses the secret: gnome-keyring runs without any
// keyring, so storing would need a prompt that can never be shown.

#include <gtest/gtest.h>

#include "data/connections.h"
#include "data/migrations.h"
#include "platform/secret_store_failure.h"
#include "platform/secret_store_libsecret.h"
#include "support/data_state_fixture.h"
#include "support/keyring_session.h"
#include "support/temp_dir.h"

namespace welkinor {
namespace {

using testing::KeyringDaemon;
using testing::KeyringSessionEnvironment;
using testing::per_test_service_name;

::testing::Environment* const keyring_environment
    = ::testing::AddGlobalTestEnvironment(new KeyringSessionEnvironment(KeyringDaemon::WithoutKeyring));

// The data file is in memory, so the folder is never read; the store's service name is made for
// this test alone.
TEST(ConnectionsWithRefusingKeyring, NoRowIsLeftAndTheKeyringTextComesBack)
{
    auto data = testing::make_test_data_state("/nonexistent", testing::DataFile::InMemory, std::make_shared<LibsecretStore>(per_test_service_name()));

    auto const added = add_connection(*data, "ai", "OpenAI", "{}", "sk-never-stored");
    ASSERT_TRUE(added.is_error());
    EXPECT_TRUE(added.error().text.starts_with("Welkinor could not reach your computer's keychain, so it will not "
                                               "save passwords. Make sure your system keyring"))
        << added.error().text;
    // The refusal is classed as a platform failure, not as a missing secret.
    EXPECT_EQ(classify_secret_store_error(added.error()), SecretStoreFailureKind::PlatformFailure);
    // The refused secret must not come back inside the error text.
    EXPECT_EQ(added.error().text.find("sk-never-stored"), std::string::npos);
    // No connection row is left behind by the failed add.
    EXPECT_TRUE(load_connections(*data).value().empty());
}

}
}
