// The ntfy topic in a real gnome-keyring on a private session bus: kept there and nowhere in the
// data file, replaced with the connection and gone when ntfy is disconnected.

#include <gtest/gtest.h>

#include "data/connections.h"
#include "phone/ntfy_connection.h"
#include "platform/secret_store_libsecret.h"
#include "support/data_state_fixture.h"
#include "support/files.h"
#include "support/keyring_session.h"
#include "support/temp_dir.h"

namespace welkinor {
namespace {

TEST(NtfyKeyringTest, TheTopicLivesOnlyInTheKeyringAndLeavesWithTheConnection)
{
    testing::TempDir temp;
    // A service name for this test alone, so the entries it looks up belong to this test.
    std::string const service = testing::per_test_service_name();
    auto data = testing::make_test_data_state(temp.path(), testing::DataFile::OnDisk, std::make_shared<LibsecretStore>(service));
    std::string const first = "welkinor-keyringtopic0000001";
    std::string const second = "welkinor-keyringtopic0000002";

    // The topic is padded with spaces and the server ends in a slash. The lookup below shows the
    // topic is stored trimmed.
    ASSERT_FALSE(ntfy_setup(*data, "https://push.example.com/", " " + first + " ").is_error());
    auto const rows = load_connections(*data).value();
    ASSERT_EQ(rows.size(), 1u);
    auto const first_entry = testing::own_entry_name(*data, rows[0].id);
    EXPECT_EQ(testing::secret_tool_lookup(service, first_entry), first);
    // The database and its write-ahead log are read together, so a topic written but not yet
    // checkpointed would still be found. The server is in them; the topic is not.
    auto const bytes = testing::read_file_bytes(temp / "welkinor.db") + testing::read_file_bytes(temp / "welkinor.db-wal");
    EXPECT_NE(bytes.find("https://push.example.com"), std::string::npos);
    EXPECT_EQ(bytes.find(first), std::string::npos);
    EXPECT_EQ(load_ntfy_config(*data).value()->topic, first);

    // An empty server takes the default, and the replacement removes the first row's keyring
    // entry.
    ASSERT_FALSE(ntfy_setup(*data, "", second).is_error());
    EXPECT_EQ(testing::secret_tool_lookup(service, first_entry), std::nullopt);
    EXPECT_EQ(load_ntfy_config(*data).value()->topic, second);
    // The entry name is read again from the current row, since setup replaced the connection and
    // its id.
    auto const second_entry = testing::own_entry_name(*data, load_connections(*data).value().at(0).id);

    // Disconnecting removes the second entry and leaves no config at all.
    ASSERT_FALSE(ntfy_disconnect(*data).is_error());
    EXPECT_EQ(testing::secret_tool_lookup(service, second_entry), std::nullopt);
    EXPECT_EQ(load_ntfy_config(*data).value(), std::nullopt);
}

}
}
