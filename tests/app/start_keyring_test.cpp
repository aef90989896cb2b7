// The start's steps against a real gnome-keyring on a private session bus: what a removal cut off
// by a stop left in the keyring is gone after the next start, and nothing else is.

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
using testing::per_test_service_name;
using testing::run_tool;
using testing::secret_tool_lookup;

::testing::Environment* const keyring_environment
    = ::testing::AddGlobalTestEnvironment(new KeyringSessionEnvironment(KeyringDaemon::Unlocked));

class StartInKeyringTest : public testing::TempDirTest {
protected:
    // One start of the program on the data folder and the test's keyring service; its state
    // objects are handed to `use` and gone when it returns, as at a stop.
    void start(std::function<void(StateObjects const&)> const& use = {})
    {
        FakeApplication app;
        // The bot's poller, which starts with a Telegram connection, reaches nothing outside.
        app.state().manage(std::make_shared<TelegramEndpoint>(TelegramEndpoint { "http://127.0.0.1:9" }));
        auto built = build_state_objects(
            app, folder, std::make_shared<LibsecretStore>(service), LinkOpener([](std::string const&) -> Result<void> {
                return ok();
            }));
        ASSERT_FALSE(built.is_error()) << built.error().text;
        if (use)
            use(built.value());
    }

    std::optional<std::string> looked_up(std::string const& entry) { return secret_tool_lookup(service, entry); }

    std::string const service = per_test_service_name();
    std::filesystem::path const folder = temp / "data";
};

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
        // Where a stop between a removal's two steps leaves it: the row deleted, the password not.
        auto const id = add_connection(data, "mail", "Gone", "{}", "app-pass-cut-off").value();
        ASSERT_FALSE(data.db.with([&](Database& db) { return remove_connection(db, id); }).is_error());
        cut_off = connection_entry_name(id);
    });
    ASSERT_EQ(looked_up(cut_off), "app-pass-cut-off");
    // Another entry of the program's that no row names, and entries that are not a connection's.
    for (auto const& [entry, secret] : std::vector<std::pair<std::string, std::string>> {
             { std::string(keychain_probe_entry), std::string(keychain_probe_value) }, { "connection-07", "by hand" },
             { "bot-token", "by hand too" } }) {
        ASSERT_EQ(run_tool({ "secret-tool", "store", "--label=other", "service", service, "account", entry }, secret)
                      .exit_code,
            0);
        kept.push_back({ entry, secret });
    }
    ASSERT_EQ(run_tool({ "secret-tool", "store", "--label=older", "service", service, "account", "connection-40" },
                  "left long ago")
                  .exit_code,
        0);

    // The start does not wait for the keyring: the entries go while it runs. Once both are
    // gone, everything the start would remove is.
    start([&](StateObjects const&) {
        EXPECT_TRUE(testing::wait_until(
            [&] { return looked_up(cut_off) == std::nullopt && looked_up("connection-40") == std::nullopt; }));
    });
    for (auto const& entry : kept)
        EXPECT_EQ(looked_up(entry.entry), entry.secret) << entry.entry;
}

}
}
