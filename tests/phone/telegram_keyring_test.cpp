// The bot token in a real gnome-keyring on a private session bus: kept there and nowhere in the
// data file, replaced with the bot and gone when the bot is disconnected.

#include <gtest/gtest.h>

#include "core/runtime.h"
#include "data/connections.h"
#include "phone/telegram_commands.h"
#include "phone/telegram_config.h"
#include "platform/secret_store_libsecret.h"
#include "support/data_state_fixture.h"
#include "support/fake_telegram_server.h"
#include "support/files.h"
#include "support/keyring_session.h"
#include "support/run_task.h"
#include "support/temp_dir.h"

namespace welkinor {
namespace {

TEST(TelegramKeyringTest, TheTokenLivesOnlyInTheKeyringAndLeavesWithTheBot)
{
    testing::TempDir temp;
    std::string const service = testing::per_test_service_name();
    // The data file is kept on disk so that the database and its WAL file can be read as bytes
    // below.
    auto data = testing::make_test_data_state(temp.path(), testing::DataFile::OnDisk, std::make_shared<LibsecretStore>(service));
    std::string const first = "111111:AAHkeyringTokenNumberOne";
    std::string const second = "222222:AAHkeyringTokenNumberTwo";
    testing::FakeTelegramServer one(first);
    Runtime runtime;
    // The notifier talks to the fake server, which answers for the token `first`.
    auto bot = std::make_shared<TelegramNotifier>(runtime, data, one.base_url());

    // The spaces around the token are trimmed: the stored token below equals `first` exactly.
    auto const named = testing::run_task(runtime, telegram_setup(bot, " " + first + " "));
    ASSERT_TRUE(named && !named->is_error()) << named->error().text;
    auto const rows = load_connections(*data).value();
    ASSERT_EQ(rows.size(), 1u);
    // The keyring entry name comes from the connection's id.
    auto const first_entry = testing::own_entry_name(*data, rows[0].id);
    EXPECT_EQ(testing::secret_tool_lookup(service, first_entry), first);
    // The WAL is read as well, because recent writes may sit only there. The bot name from the
    // fake is found, while no part of the token is.
    auto const bytes = testing::read_file_bytes(temp / "welkinor.db") + testing::read_file_bytes(temp / "welkinor.db-wal");
    EXPECT_NE(bytes.find("welkinor_test_bot"), std::string::npos);
    EXPECT_EQ(bytes.find("AAHkeyringToken"), std::string::npos);
    EXPECT_EQ(load_telegram_config(*data).value()->token, first);

    // Another bot replaces the first, token and all.
    testing::FakeTelegramServer two(second);
    auto other = std::make_shared<TelegramNotifier>(runtime, data, two.base_url());
    auto const replaced = testing::run_task(runtime, telegram_setup(other, second));
    ASSERT_TRUE(replaced && !replaced->is_error()) << replaced->error().text;
    // Setting up the second bot removes the first bot's keyring entry.
    EXPECT_EQ(testing::secret_tool_lookup(service, first_entry), std::nullopt);
    EXPECT_EQ(load_telegram_config(*data).value()->token, second);
    auto const second_entry = testing::own_entry_name(*data, load_connections(*data).value().at(0).id);

    // Disconnecting through the first notifier still removes the second bot's entry and its
    // config, because both read the same stored connection.
    ASSERT_FALSE(telegram_disconnect(*bot).is_error());
    EXPECT_EQ(testing::secret_tool_lookup(service, second_entry), std::nullopt);
    EXPECT_EQ(load_telegram_config(*data).value(), std::nullopt);
}

}
}
