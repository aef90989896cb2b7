// A data file that does not open at the start (one of a newer version, a damaged one) leaves the
// program on an in-memory database with the start-up error, which tells the person to use "Delete
// everything" to start fresh. Against a real gnome-keyring: nothing is stored while the error
// stands, and "Delete everything" removes the secrets of the file that did not open, or names
// what it could not, never answering that nothing is left while they stay.

#include <algorithm>
#include <sstream>

#include <gtest/gtest.h>

#include "app/data_commands.h"
#include "app/data_status.h"
#include "app/state_objects.h"
#include "data/connections.h"
#include "platform/system.h"
#include "program_start.h"
#include "support/data_state_fixture.h"
#include "support/keyring_session.h"
#include "support/temp_dir.h"

namespace welkinor {
namespace {

using testing::KeyringDaemon;
using testing::KeyringSessionEnvironment;
using testing::secret_tool_lookup;

::testing::Environment* const keyring_environment
    = ::testing::AddGlobalTestEnvironment(new KeyringSessionEnvironment(KeyringDaemon::Unlocked));

class UnopenedDataFileInKeyringTest : public testing::TempDirTest {
protected:
    std::optional<std::string> looked_up(std::string const& entry) { return secret_tool_lookup(service, entry); }

    std::vector<std::string> keyring_entries()
    {
        // secret-tool writes the attributes of what it finds to its standard error.
        auto const listed = testing::run_tool({ "sh", "-c", "secret-tool search --all service \"$0\" 2>&1", service });
        std::vector<std::string> accounts;
        std::istringstream lines(listed.output);
        for (std::string line; std::getline(lines, line);)
            if (line.starts_with("attribute.account = "))
                accounts.push_back(line.substr(std::string_view("attribute.account = ").size()));
        std::ranges::sort(accounts);
        return accounts;
    }

    std::string const service = testing::per_test_service_name();
};

TEST_F(UnopenedDataFileInKeyringTest, DeleteEverythingRemovesTheSecretsOfTheFileThatDidNotOpenOrNamesThemAsLeft)
{
    ASSERT_EQ(testing::run_tool({ "secret-tool", "store", "--label=other", "service", service, "account",
                                    "connection-1@ffeeddccbbaa99887766554433221100" },
                  "another data folder's")
                  .exit_code,
        0);
    for (auto const kind : testing::unopenable_files) {
        SCOPED_TRACE(testing::describe(kind));
        testing::TempDir const folder;
        std::vector<std::string> files_entries;
        testing::start_program(folder.path(), service, [&](StateObjects const& objects) {
            for (auto const* key : { "sk-first-key", "sk-second-key" }) {
                auto const id = add_connection(*objects.data, "ai", key, R"({"preset":"openai","baseUrl":""})", key);
                ASSERT_FALSE(id.is_error()) << id.error().text;
                files_entries.push_back(testing::own_entry_name(*objects.data, id.value()));
                ASSERT_EQ(looked_up(files_entries.back()), key);
            }
        });
        if (HasFatalFailure())
            return;
        testing::make_unopenable(folder / "welkinor.db", kind);
        auto const before = keyring_entries();
        ASSERT_EQ(before.size(), 3u);

        testing::start_program(folder.path(), service, [&](StateObjects const& objects) {
            auto const status = read_data_status(*objects.data);
            ASSERT_FALSE(status.is_error()) << status.error().text;
            ASSERT_TRUE(status.value().startup_error.has_value());
            auto const startup_error = *status.value().startup_error;

            // Nothing goes to the keyring while the error stands: the in-memory database would be
            // the only one to name it.
            auto const added = add_connection(*objects.data, "ai", "Added", R"({"preset":"openai","baseUrl":""})", "sk-added");
            EXPECT_EQ(added.is_error() ? added.error().text : "added", startup_error);
            EXPECT_EQ(keyring_entries(), before);

            auto const reply = delete_everything(*objects.data, *objects.scheduler, "DELETE");
            ASSERT_FALSE(reply.is_error()) << reply.error().text;
            if (kind == testing::UnopenableFile::NewerVersion) {
                EXPECT_EQ(json::dump(reply.value()), R"({"keychainLeft":[]})");
                for (auto const& entry : files_entries)
                    EXPECT_EQ(looked_up(entry), std::nullopt) << entry;
            } else {
                // Which entries the damaged file named cannot be read: the answer says they may be
                // left, and they are.
                EXPECT_EQ(reply.value(),
                    (json::OrderedJson { { "keychainLeft",
                        { fmt::format("{} / the passwords and keys of the data file that could not be opened",
                            application_id()) } } }));
                EXPECT_EQ(keyring_entries(), before);
            }
            EXPECT_EQ(looked_up("connection-1@ffeeddccbbaa99887766554433221100"), "another data folder's");
            auto const fresh = read_data_status(*objects.data);
            ASSERT_FALSE(fresh.is_error()) << fresh.error().text;
            EXPECT_EQ(fresh.value().startup_error, std::nullopt);
        });
    }
}

}
}
