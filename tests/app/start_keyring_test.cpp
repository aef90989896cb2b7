// The start's steps against a real gnome-keyring on a private session bus: what a removal cut off
// after its row was deleted left in the keyring is gone after the next start, and nothing else is,
// also not the secrets of another data folder of the same account.

#include <algorithm>
#include <string>

#include <gtest/gtest.h>

#include "app/data_status.h"
#include "app/state_objects.h"
#include "data/connections.h"
#include "fake_application.h"
#include "platform/secret_store_libsecret.h"
#include "support/keyring_session.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"

namespace welkinor {
namespace {

using testing::FakeApplication;
using testing::KeyringDaemon;
using testing::KeyringSessionEnvironment;
using testing::LockedKeyring;
using testing::per_test_service_name;
using testing::run_tool;
using testing::secret_tool_lookup;

::testing::Environment* const keyring_environment
    = ::testing::AddGlobalTestEnvironment(new KeyringSessionEnvironment(KeyringDaemon::Unlocked));

class StartInKeyringTest : public testing::TempDirTest {
protected:
    // One start of the program on the data folder and the test's keyring service; its state
    // objects are handed to `use` and gone when it returns, as at a stop.
    void start(std::function<void(StateObjects const&)> const& use = {}) { start_in(folder, use); }

    void start_in(std::filesystem::path const& data_folder, std::function<void(StateObjects const&)> const& use)
    {
        FakeApplication app;
        // The bot's poller, which starts with a Telegram connection, reaches nothing outside.
        app.state().manage(std::make_shared<TelegramEndpoint>(TelegramEndpoint { "http://127.0.0.1:9" }));
        auto built = build_state_objects(app, data_folder, std::make_shared<LibsecretStore>(service),
            LinkOpener([](std::string const&) -> Result<void> { return ok(); }));
        ASSERT_FALSE(built.is_error()) << built.error().text;
        if (use)
            use(built.value());
    }

    std::optional<std::string> looked_up(std::string const& entry) { return secret_tool_lookup(service, entry); }

    std::string const service = per_test_service_name();
    std::filesystem::path const folder = temp / "data";
};

// A Remove cut off after its row was deleted: the keyring refused the removal of the password
// (as a stop right after the row's write leaves it, the row and its note gone together).
void cut_remove(DataState& data, std::int64_t id)
{
    LockedKeyring const locked(KeyringSessionEnvironment::session());
    auto const removed = delete_connection(data, id);
    EXPECT_TRUE(removed.is_error());
    auto const rows = load_connections(data).value();
    EXPECT_TRUE(std::ranges::none_of(rows, [&](ConnectionRow const& row) { return row.id == id; }));
}

TEST_F(StartInKeyringTest, ASecretWhoseRemovalWasCutOffIsGoneAfterARestartAndOtherSecretsStay)
{
    struct Kept {
        std::string entry;
        std::string secret;
    };
    std::vector<Kept> kept;
    std::string cut_off;
    start([&](StateObjects const& objects) {
        auto& data = *objects.data;
        for (auto const& [kind, secret] : std::vector<std::pair<std::string, std::string>> {
                 { "ai", "sk-live-77ab" }, { "telegram", "123456:bot-token" }, { "ntfy", "topic-9f3k" },
                 { "stripe", "rk_live_51x" }, { "mail", "app-pass-kept" } }) {
            auto const id = add_connection(data, kind, kind, "{}", secret);
            ASSERT_FALSE(id.is_error()) << id.error().text;
            kept.push_back({ connection_entry_name(id.value()), secret });
        }
        auto const id = add_connection(data, "mail", "Gone", "{}", "app-pass-cut-off").value();
        cut_remove(data, id);
        cut_off = connection_entry_name(id);
    });
    ASSERT_EQ(looked_up(cut_off), "app-pass-cut-off");
    // Entries of the program's that no row names, and entries that are not a connection's: another
    // data folder's connection, the keychain check, names written by hand.
    for (auto const& [entry, secret] : std::vector<std::pair<std::string, std::string>> {
             { "connection-40", "another data folder's" },
             { std::string(keychain_probe_entry), std::string(keychain_probe_value) }, { "connection-07", "by hand" },
             { "bot-token", "by hand too" } }) {
        ASSERT_EQ(run_tool({ "secret-tool", "store", "--label=other", "service", service, "account", entry }, secret)
                      .exit_code,
            0);
        kept.push_back({ entry, secret });
    }

    // The start does not wait for the keyring: the entry goes while it runs.
    start([&](StateObjects const&) {
        EXPECT_TRUE(testing::wait_until([&] { return looked_up(cut_off) == std::nullopt; }));
    });
    for (auto const& entry : kept)
        EXPECT_EQ(looked_up(entry.entry), entry.secret) << entry.entry;
}

// The keyring belongs to the whole account: a start with another data folder (another
// XDG_DATA_HOME, or the folder moved aside for a fresh start) removes what its own removals left
// and leaves the first folder's secrets, which no row of its file names.
TEST_F(StartInKeyringTest, AStartWithAnotherDataFolderLeavesTheFirstFoldersSecrets)
{
    std::string first_folders;
    start([&](StateObjects const& objects) {
        auto const id = add_connection(*objects.data, "mail", "sam@example.com", "{}", "app-pass-first-folder");
        ASSERT_FALSE(id.is_error()) << id.error().text;
        first_folders = connection_entry_name(id.value());
    });
    ASSERT_EQ(looked_up(first_folders), std::string("app-pass-first-folder"));

    auto const other = temp / "other";
    std::string cut_off;
    start_in(other, [&](StateObjects const& objects) {
        auto& data = *objects.data;
        // A connection without a secret first, so that the other folder's own entry has a name of
        // its own (ids start at 1 in every data file).
        ASSERT_FALSE(add_connection(data, "ai", "Local", "{}", std::nullopt).is_error());
        auto const id = add_connection(data, "mail", "Gone", "{}", "app-pass-cut-off").value();
        ASSERT_NE(connection_entry_name(id), first_folders);
        cut_remove(data, id);
        cut_off = connection_entry_name(id);
    });
    ASSERT_EQ(looked_up(cut_off), "app-pass-cut-off");

    // Once the other folder's own entry is gone, its start has removed all it would.
    start_in(other, [&](StateObjects const&) {
        EXPECT_TRUE(testing::wait_until([&] { return looked_up(cut_off) == std::nullopt; }));
    });
    EXPECT_EQ(looked_up(first_folders), std::string("app-pass-first-folder"));

    start([&](StateObjects const& objects) {
        auto const rows = load_connections(*objects.data).value();
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(connection_secret(*objects.data, rows[0].id).value(), std::string("app-pass-first-folder"));
    });
}

}
}
