// Delete everything and the keychain check against a real gnome-keyring on a private session bus.

#include <array>
#include <barrier>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "app/data_commands.h"
#include "app/data_status.h"
#include "data/connections.h"
#include "data/migrations.h"
#include "jobs/registry.h"
#include "mail/mail_commands.h"
#include "mail/mail_config.h"
#include "platform/secret_store_libsecret.h"
#include "platform/system.h"
#include "support/data_state_fixture.h"
#include "support/keyring_session.h"
#include "support/run_task.h"
#include "support/temp_dir.h"

namespace welkinor {
namespace {

using testing::KeyringDaemon;
using testing::KeyringSessionEnvironment;
using testing::LockedKeyring;
using testing::per_test_service_name;
using testing::run_tool;
using testing::secret_tool_lookup;

::testing::Environment* const keyring_environment
    = ::testing::AddGlobalTestEnvironment(new KeyringSessionEnvironment(KeyringDaemon::Unlocked));

class DeleteEverythingInKeyringTest : public testing::TempDirTest {
protected:
    std::optional<std::string> looked_up(std::string const& entry) { return secret_tool_lookup(service, entry); }

    // A mailbox whose removal stopped after its row was deleted: its password is still stored,
    // under the entry name returned.
    static std::string removal_cut_off(DataState& data)
    {
        auto const id = add_connection(data, "mail", "Gone", "{}", "app-pass-cut-off").value();
        auto entry = testing::own_entry_name(data, id);
        auto const removed = data.db.with([&](Database& db) { return remove_connection(db, id); });
        EXPECT_FALSE(removed.is_error()) << removed.error().text;
        return entry;
    }

    Result<json::OrderedJson> delete_everything_in(std::shared_ptr<DataState> const& data)
    {
        Runtime runtime;
        auto scheduler = new_scheduler_state(data, new_approvals_state(runtime, data, {}), job_map(builtin_jobs().value()));
        return delete_everything(*data, *scheduler, "DELETE");
    }

    std::string const service = per_test_service_name();
};

TEST_F(DeleteEverythingInKeyringTest, RemovesEveryConnectionsEntry)
{
    auto data = testing::make_test_data_state(temp.path(), testing::DataFile::OnDisk, std::make_shared<LibsecretStore>(service));
    auto const ai = add_connection(*data, "ai", "OpenAI", "{}", "sk-live-77ab");
    auto const mail = add_connection(*data, "mail", "Work", "{}", "app-pass-19");
    ASSERT_FALSE(ai.is_error()) << ai.error().text;
    ASSERT_FALSE(mail.is_error()) << mail.error().text;
    auto const ai_entry = testing::own_entry_name(*data, ai.value());
    auto const mail_entry = testing::own_entry_name(*data, mail.value());
    ASSERT_EQ(looked_up(ai_entry), "sk-live-77ab");
    ASSERT_EQ(looked_up(mail_entry), "app-pass-19");
    Runtime runtime;
    auto scheduler = new_scheduler_state(data, new_approvals_state(runtime, data, {}), job_map(builtin_jobs().value()));

    auto const reply = delete_everything(*data, *scheduler, "DELETE");

    ASSERT_FALSE(reply.is_error()) << reply.error().text;
    EXPECT_EQ(json::dump(reply.value()), R"({"keychainLeft":[]})");
    EXPECT_EQ(looked_up(ai_entry), std::nullopt);
    EXPECT_EQ(looked_up(mail_entry), std::nullopt);
    EXPECT_TRUE(load_connections(*data).value().empty());
}

// A locked keyring keeps every secret: each is reported as left, not as removed, while the
// database goes as asked.
TEST_F(DeleteEverythingInKeyringTest, LockedKeyringListsEveryEntryAsLeft)
{
    auto data = testing::make_test_data_state(temp.path(), testing::DataFile::OnDisk, std::make_shared<LibsecretStore>(service));
    auto const ai = add_connection(*data, "ai", "OpenAI", "{}", "sk-live-77ab").value();
    auto const local = add_connection(*data, "ai", "Local", "{}", std::nullopt).value();
    auto const mail = add_connection(*data, "mail", "Work", "{}", "app-pass-19").value();
    auto const ai_entry = testing::own_entry_name(*data, ai);
    auto const mail_entry = testing::own_entry_name(*data, mail);
    Runtime runtime;
    auto scheduler = new_scheduler_state(data, new_approvals_state(runtime, data, {}), job_map(builtin_jobs().value()));

    Result<json::OrderedJson> reply = Error { "not run" };
    {
        LockedKeyring const locked(KeyringSessionEnvironment::session());
        reply = delete_everything(*data, *scheduler, "DELETE");
    }

    ASSERT_FALSE(reply.is_error()) << reply.error().text;
    // The list names the product's keyring service, which the test's own service stands in for.
    json::OrderedJson const left { fmt::format("{} / {}", application_id(), ai_entry),
        fmt::format("{} / {}", application_id(), mail_entry) };
    EXPECT_EQ(reply.value(), (json::OrderedJson { { "keychainLeft", left } })) << local;
    EXPECT_EQ(looked_up(ai_entry), "sk-live-77ab");
    EXPECT_EQ(looked_up(mail_entry), "app-pass-19");
    EXPECT_TRUE(load_connections(*data).value().empty());
}

// This data file's entries go, also those that no row names (the password of a mailbox whose
// removal was cut off); entries under the program's service that are not this file's stay:
// another data folder's, one typed in by hand, the keychain check's.
TEST_F(DeleteEverythingInKeyringTest, RemovesThisFilesEntriesThatNoRowNamesAndNoOthers)
{
    auto data = testing::make_test_data_state(temp.path(), testing::DataFile::OnDisk, std::make_shared<LibsecretStore>(service));
    auto const kept = testing::own_entry_name(*data, add_connection(*data, "ai", "OpenAI", "{}", "sk-live-77ab").value());
    auto const cut_off = removal_cut_off(*data);
    std::vector<std::pair<std::string, std::string>> const others { { "connection-40", "typed in" },
        { "connection-1@ffeeddccbbaa99887766554433221100", "another data folder's" },
        { "welkinor-keychain-check", "probe" } };
    for (auto const& [entry, secret] : others)
        ASSERT_EQ(run_tool({ "secret-tool", "store", "--label=other", "service", service, "account", entry }, secret)
                      .exit_code,
            0);
    ASSERT_EQ(looked_up(cut_off), "app-pass-cut-off");

    auto const reply = delete_everything_in(data);

    ASSERT_FALSE(reply.is_error()) << reply.error().text;
    EXPECT_EQ(json::dump(reply.value()), R"({"keychainLeft":[]})");
    for (auto const& entry : { kept, cut_off })
        EXPECT_EQ(looked_up(entry), std::nullopt) << entry;
    for (auto const& [entry, secret] : others)
        EXPECT_EQ(looked_up(entry), secret) << entry;
}

// An entry that no row names and that a locked keyring keeps is reported as left, like the rows'.
TEST_F(DeleteEverythingInKeyringTest, ALockedEntryThatNoRowNamesIsListedAsLeft)
{
    auto data = testing::make_test_data_state(temp.path(), testing::DataFile::OnDisk, std::make_shared<LibsecretStore>(service));
    auto const ai = testing::own_entry_name(*data, add_connection(*data, "ai", "OpenAI", "{}", "sk-live-77ab").value());
    auto const cut_off = removal_cut_off(*data);

    Result<json::OrderedJson> reply = Error { "not run" };
    {
        LockedKeyring const locked(KeyringSessionEnvironment::session());
        reply = delete_everything_in(data);
    }

    ASSERT_FALSE(reply.is_error()) << reply.error().text;
    json::OrderedJson const left { fmt::format("{} / {}", application_id(), ai),
        fmt::format("{} / {}", application_id(), cut_off) };
    EXPECT_EQ(reply.value(), (json::OrderedJson { { "keychainLeft", left } }));
    EXPECT_EQ(looked_up(cut_off), "app-pass-cut-off");
}

// Two data folders of one account (another XDG_DATA_HOME, or this one moved aside for a fresh
// start and put back later): the other folder's connections take the same ids, and its Remove and
// its "Delete everything" leave this folder's passwords.
TEST_F(DeleteEverythingInKeyringTest, AnotherDataFoldersRemoveAndDeleteEverythingLeaveThisFoldersPasswords)
{
    auto const store = std::make_shared<LibsecretStore>(service);
    auto const folder = [&](std::string const& name) {
        std::filesystem::create_directories(temp / name);
        return testing::make_test_data_state(temp / name, testing::DataFile::OnDisk, store);
    };
    auto const mine = folder("mine");
    auto const mailbox = add_connection(*mine, "mail", "Work", "{}", "app-pass-mine").value();
    auto const key = add_connection(*mine, "ai", "OpenAI", "{}", "sk-mine").value();
    auto const other = folder("other");
    ASSERT_EQ(add_connection(*other, "mail", "Work", "{}", "app-pass-other").value(), mailbox);
    ASSERT_EQ(add_connection(*other, "ai", "OpenAI", "{}", "sk-other").value(), key);
    auto const kept = [&] {
        EXPECT_EQ(connection_secret(*mine, mailbox).value(), "app-pass-mine");
        EXPECT_EQ(connection_secret(*mine, key).value(), "sk-mine");
    };
    kept();

    ASSERT_FALSE(delete_connection(*other, mailbox).is_error());
    kept();
    EXPECT_EQ(connection_secret(*other, key).value(), "sk-other");

    auto const reply = delete_everything_in(other);
    ASSERT_FALSE(reply.is_error()) << reply.error().text;
    EXPECT_EQ(json::dump(reply.value()), R"({"keychainLeft":[]})");
    kept();
}

// The mailbox test of a mailbox whose password sits in a locked keyring says so, naming the
// keyring, instead of asking to connect the mailbox again.
using MailboxInKeyringTest = DeleteEverythingInKeyringTest;

TEST_F(MailboxInKeyringTest, TestNamesTheLockedKeyring)
{
    auto data = testing::make_test_data_state(temp.path(), testing::DataFile::OnDisk, std::make_shared<LibsecretStore>(service));
    MailConfig const config { "other", "ann@example.org", "ann@example.org", std::nullopt,
        MailServer { "127.0.0.1", 1, Security::Tls }, MailServer { "127.0.0.1", 1, Security::Tls }, MailAuth::Password };
    auto const id = add_connection(*data, "mail", "ann@example.org", mail_config_json(config), "app-password").value();
    Runtime runtime;

    LockedKeyring const locked(KeyringSessionEnvironment::session());
    auto const tested = testing::run_task(runtime, test_stored_mailbox(runtime, data, id, MailboxTestOptions {}));

    ASSERT_TRUE(tested.has_value());
    ASSERT_TRUE(tested->is_error());
    EXPECT_EQ(tested->error().text,
        "Welkinor could not reach your computer's keychain, so it will not save passwords. "
        "Make sure your system keyring (GNOME Keyring or KWallet) is running and unlocked. "
        "(Platform secure storage failure: the keyring 'Login' that holds this entry is locked)");
}

// Two data folders of one account (two programs, each with its own store) share the keyring
// service and may check the keyring at the same moment: each check still finds it working, and
// neither leaves its entry behind.
using KeychainCheckInKeyringTest = DeleteEverythingInKeyringTest;

TEST_F(KeychainCheckInKeyringTest, TwoDataFoldersCheckingAtOnceBothFindItWorking)
{
    constexpr int rounds = 200;
    std::array<LibsecretStore, 2> folders { LibsecretStore(service), LibsecretStore(service) };
    std::array<std::map<std::string, int>, 2> failures;
    // Both checks of a round start together, so that they overlap.
    std::barrier round_start(2);
    std::vector<std::thread> checks;
    for (std::size_t folder = 0; folder < folders.size(); ++folder) {
        checks.emplace_back([&, folder] {
            for (int round = 0; round < rounds; ++round) {
                round_start.arrive_and_wait();
                auto const status = probe_keychain(folders[folder]);
                if (!status.ok || status.message)
                    ++failures[folder][status.message.value_or("not ok, without a message")];
            }
        });
    }
    for (auto& check : checks)
        check.join();

    for (auto const& failed : failures)
        EXPECT_EQ(failed, (std::map<std::string, int> {}));
    auto const left = LibsecretStore(service).entry_names();
    ASSERT_FALSE(left.is_error()) << left.error().text;
    EXPECT_EQ(left.value(), std::vector<std::string> {});
}

}
}
