// Connections with their secrets in a real gnome-keyring on a private session bus.

#include <gtest/gtest.h>

#include "data/ai_roles.h"
#include "data/connections.h"
#include "data/migrations.h"
#include "data/orphaned_connection_secrets.h"
#include "data/settings.h"
#include "platform/secret_store_libsecret.h"
#include "support/data_state_fixture.h"
#include "support/files.h"
#include "support/keyring_session.h"
#include "support/temp_dir.h"

namespace welkinor {
namespace {

using testing::KeyringDaemon;
using testing::KeyringSessionEnvironment;
using testing::LockedKeyring;
using testing::per_test_service_name;
using testing::read_file_bytes;
using testing::run_tool;
using testing::secret_tool_lookup;

::testing::Environment* const keyring_environment
    = ::testing::AddGlobalTestEnvironment(new KeyringSessionEnvironment(KeyringDaemon::Unlocked));

// A distinctive key text, so that the byte scan of the data file below can tell for sure whether
// the secret reached it.
constexpr std::string_view api_key = "sk-live-4f1c9e2b7d";

// Each test gets its own data folder and a LibsecretStore bound to a service name made for that
// test alone, so entries left by one test never answer another's lookups in the shared keyring
// session.
class ConnectionsInKeyringTest : public testing::TempDirTest {
protected:
    void SetUp() override
    {
        // The data file is on disk so that its bytes, and those of its WAL, can be read after the
        // writes.
        data = testing::make_test_data_state(temp.path(), testing::DataFile::OnDisk, std::make_shared<LibsecretStore>(service));
    }

    // Asks secret-tool directly, outside the program's own store, so the answer is what the
    // keyring really holds; nullopt when it finds no entry.
    std::optional<std::string> looked_up(std::string const& entry) { return secret_tool_lookup(service, entry); }

    std::string const service = per_test_service_name();
    std::shared_ptr<DataState> data;
};

TEST_F(ConnectionsInKeyringTest, SecretIsStoredUnderTheConnectionsEntryAndNowhereInTheDatabase)
{
    auto const id = add_connection(*data, "ai", "OpenAI", R"({"preset":"openai"})", api_key);
    ASSERT_FALSE(id.is_error()) << id.error().text;

    auto const entry = testing::own_entry_name(*data, id.value());
    EXPECT_EQ(looked_up(entry), std::string(api_key));
    EXPECT_EQ(connection_secret(*data, id.value()).value(), std::string(api_key));

    auto const rows = load_connections(*data).value();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].secret_ref, entry);

    // The WAL is read too because the row sits there until a checkpoint, so a scan of the main
    // file alone could miss it.
    auto const bytes = read_file_bytes(temp / "welkinor.db") + read_file_bytes(temp / "welkinor.db-wal");
    EXPECT_NE(bytes.find(entry), std::string::npos);
    EXPECT_EQ(bytes.find(api_key), std::string::npos);
}

TEST_F(ConnectionsInKeyringTest, DeletingRemovesTheSecretAndTheRoleThatNamedIt)
{
    auto const id = add_connection(*data, "ai", "OpenAI", "{}", api_key).value();
    auto const other = add_connection(*data, "ai", "Local", "{}", std::nullopt).value();
    // Fast names the connection about to be deleted and Strong names the other, so the deletion
    // must clear only the first role.
    ASSERT_FALSE(save_setting(*data, ai_role_setting_key(AiRole::Fast), role_choice_json({ id, "m" })).is_error());
    ASSERT_FALSE(save_setting(*data, ai_role_setting_key(AiRole::Strong), role_choice_json({ other, "m" })).is_error());
    auto const entry = testing::own_entry_name(*data, id);

    auto const deleted = delete_connection(*data, id);
    ASSERT_FALSE(deleted.is_error()) << deleted.error().text;

    EXPECT_EQ(looked_up(entry), std::nullopt);
    EXPECT_EQ(read_ai_role(*data, AiRole::Fast).value(), std::nullopt);
    EXPECT_EQ(read_ai_role(*data, AiRole::Strong).value(), (RoleChoice { other, "m" }));
}

TEST_F(ConnectionsInKeyringTest, DeletingAfterTheEntryWasRemovedByHandSucceeds)
{
    auto const id = add_connection(*data, "mail", "Work", "{}", "app-password").value();
    // The entry is cleared by hand, looked up by the service and by its entry name as the account.
    auto const cleared = run_tool({ "secret-tool", "clear", "service", service, "account", testing::own_entry_name(*data, id) });
    ASSERT_EQ(cleared.exit_code, 0);

    // A missing entry reads as no secret rather than an error, so the deletion after it still
    // succeeds and leaves no row.
    EXPECT_EQ(connection_secret(*data, id).value(), std::nullopt);
    EXPECT_FALSE(delete_connection(*data, id).is_error());
    EXPECT_TRUE(load_connections(*data).value().empty());
}

// A locked keyring keeps what the sweep cannot remove: a warn row says so and the start goes on.
TEST_F(ConnectionsInKeyringTest, TheSweepLeavesALockedKeyringsEntryWithAWarnRow)
{
    auto const cut_off = add_connection(*data, "mail", "Work", "{}", "app-password").value();
    auto const entry = testing::own_entry_name(*data, cut_off);
    // Removing the row at the database level leaves its keyring entry behind, which is what the
    // sweep looks for.
    ASSERT_FALSE(data->db.with([&](Database& db) { return remove_connection(db, cut_off); }).is_error());
    {
        // The keyring is locked only inside these braces, so the lookup after them can still read
        // the entry.
        LockedKeyring const locked(KeyringSessionEnvironment::session());
        remove_orphaned_connection_secrets(*data);
    }
    EXPECT_EQ(looked_up(entry), "app-password");
    auto const warned = data->db.with([](Database& db) -> Result<std::string> {
        // Reads the first log row as one line of level, source and message; an empty string when
        // the log has no row.
        auto statement = TRY(db.prepare("SELECT level || ' ' || source || ': ' || message FROM log"));
        if (TRY(statement.step()) != StepResult::Row)
            return std::string();
        return statement.text(0);
    });
    ASSERT_FALSE(warned.is_error()) << warned.error().text;
    // The expected row joins the entry name, the keychain message shown to the user and the
    // platform's own reason.
    EXPECT_EQ(warned.value(),
        fmt::format("warn keyring: Could not remove the keyring entry {} of a removed connection: Welkinor could not "
                    "reach your computer's keychain, so it will not save passwords. Make sure your system keyring "
                    "(GNOME Keyring or KWallet) is running and unlocked. (Platform secure storage failure: the "
                    "keyring 'Login' that holds this entry is locked)",
            entry));
}

// With the keyring locked the secret is still there: reading it and deleting the connection are
// the keyring's refusal, which names the keyring, and the secret survives to be removed later.
TEST_F(ConnectionsInKeyringTest, LockedKeyringIsNotAnEmptyOne)
{
    auto const id = add_connection(*data, "mail", "Work", "{}", "app-password").value();
    auto const entry = testing::own_entry_name(*data, id);
    {
        LockedKeyring const locked(KeyringSessionEnvironment::session());
        // A locked keyring must give an error, not nullopt, or the caller would take the secret as
        // absent.
        auto const secret = connection_secret(*data, id);
        ASSERT_TRUE(secret.is_error());
        EXPECT_NE(secret.error().text.find("the keyring 'Login' that holds this entry is locked"), std::string::npos)
            << secret.error().text;

        auto const deleted = delete_connection(*data, id);
        ASSERT_TRUE(deleted.is_error());
        // Deleting reports the very same refusal as reading did.
        EXPECT_EQ(deleted.error().text, secret.error().text);
        // The row goes first, as when the keyring cannot be reached at all.
        EXPECT_TRUE(load_connections(*data).value().empty());
    }
    EXPECT_EQ(looked_up(entry), "app-password");
}

}
}
