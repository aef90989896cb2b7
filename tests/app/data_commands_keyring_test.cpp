// Delete everything against a real gnome-keyring on a private session bus.

#include <gtest/gtest.h>

#include "app/data_commands.h"
#include "data/connections.h"
#include "data/migrations.h"
#include "jobs/registry.h"
#include "platform/secret_store_libsecret.h"
#include "support/data_state_fixture.h"
#include "support/keyring_session.h"
#include "support/temp_dir.h"

namespace welkinor {
namespace {

using testing::KeyringDaemon;
using testing::KeyringSessionEnvironment;
using testing::per_test_service_name;
using testing::secret_tool_lookup;

::testing::Environment* const keyring_environment
    = ::testing::AddGlobalTestEnvironment(new KeyringSessionEnvironment(KeyringDaemon::Unlocked));

class DeleteEverythingInKeyringTest : public testing::TempDirTest {
protected:
    std::optional<std::string> looked_up(std::string const& entry) { return secret_tool_lookup(service, entry); }

    std::string const service = per_test_service_name();
};

TEST_F(DeleteEverythingInKeyringTest, RemovesEveryConnectionsEntry)
{
    auto data = testing::make_test_data_state(temp.path(), testing::DataFile::OnDisk, std::make_shared<LibsecretStore>(service));
    auto const ai = add_connection(*data, "ai", "OpenAI", "{}", "sk-live-77ab");
    auto const mail = add_connection(*data, "mail", "Work", "{}", "app-pass-19");
    ASSERT_FALSE(ai.is_error()) << ai.error().text;
    ASSERT_FALSE(mail.is_error()) << mail.error().text;
    ASSERT_EQ(looked_up(connection_entry_name(ai.value())), "sk-live-77ab");
    ASSERT_EQ(looked_up(connection_entry_name(mail.value())), "app-pass-19");
    auto scheduler = new_scheduler_state(data, new_approvals_state(data, {}), job_map(builtin_jobs().value()));

    auto const reply = delete_everything(*data, *scheduler, "DELETE");

    ASSERT_FALSE(reply.is_error()) << reply.error().text;
    EXPECT_EQ(json::dump(reply.value()), R"({"keychainLeft":[]})");
    EXPECT_EQ(looked_up(connection_entry_name(ai.value())), std::nullopt);
    EXPECT_EQ(looked_up(connection_entry_name(mail.value())), std::nullopt);
    EXPECT_TRUE(load_connections(*data).value().empty());
}

}
}
