// The start's steps against a real gnome-keyring on a private session bus: what a removal cut off
// after its row was deleted left in the keyring is gone after the next start, and nothing else is,
// also not the secrets of another data folder of the same account; a data file an earlier version
// wrote gets entry names of its own and its mailbox still signs in (a real Dovecot and aiosmtpd).

#include <algorithm>
#include <fstream>
#include <string>
#include <tuple>

#include <gtest/gtest.h>

#include "app/data_status.h"
#include "app/state_objects.h"
#include "data/connections.h"
#include "data/migrations.h"
#include "data/settings.h"
#include "program_start.h"
#include "mail/mail_commands.h"
#include "mail/mail_config.h"
#include "platform/secret_store_libsecret.h"
#include "support/aiosmtpd_server.h"
#include "support/data_state_fixture.h"
#include "support/dovecot_server.h"
#include "support/earlier_data_file.h"
#include "support/files.h"
#include "support/keyring_session.h"
#include "support/run_task.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"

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

class StartInKeyringTest : public testing::TempDirTest {
protected:
    // One start of the program on the data folder and the test's keyring service; its state
    // objects are handed to `use` and gone when it returns, as at a stop.
    void start(std::function<void(StateObjects const&)> const& use = {}) { start_in(folder, use); }

    void start_in(std::filesystem::path const& data_folder, std::function<void(StateObjects const&)> const& use)
    {
        testing::start_program(data_folder, service, use);
    }

    // The data file open in a session of its own, without the start's steps. The start settles the
    // keyring in a task of its own, which may run after `use` has begun and would then remove what
    // a cut Remove in `use` left before the test has seen it stay: the next start is the one that
    // removes it.
    void session_in(std::filesystem::path const& data_folder, std::function<void(DataState&)> const& use)
    {
        std::filesystem::create_directories(data_folder);
        use(*testing::make_test_data_state(data_folder, testing::DataFile::OnDisk,
            std::make_shared<LibsecretStore>(service)));
    }
    void session(std::function<void(DataState&)> const& use) { session_in(folder, use); }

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
    session([&](DataState& data) {
        for (auto const& [kind, secret] : std::vector<std::pair<std::string, std::string>> {
                 { "ai", "sk-live-77ab" }, { "telegram", "123456:bot-token" }, { "ntfy", "topic-9f3k" },
                 { "stripe", "rk_live_51x" }, { "mail", "app-pass-kept" } }) {
            auto const id = add_connection(data, kind, kind, "{}", secret);
            ASSERT_FALSE(id.is_error()) << id.error().text;
            kept.push_back({ testing::own_entry_name(data, id.value()), secret });
        }
        auto const id = add_connection(data, "mail", "Gone", "{}", "app-pass-cut-off").value();
        cut_off = testing::own_entry_name(data, id);
        cut_remove(data, id);
    });
    ASSERT_EQ(looked_up(cut_off), "app-pass-cut-off");
    // Entries of the program's that no row names, and entries that are not a connection's: another
    // data folder's connection, the keychain check, names written by hand.
    for (auto const& [entry, secret] : std::vector<std::pair<std::string, std::string>> {
             { "connection-40", "another data folder's" },
             { fmt::format("{}-00112233445566778899aabbccddeeff", keychain_probe_prefix),
                 std::string(keychain_probe_value) },
             { "connection-07", "by hand" },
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
        first_folders = testing::own_entry_name(*objects.data, id.value());
    });
    ASSERT_EQ(looked_up(first_folders), std::string("app-pass-first-folder"));

    auto const other = temp / "other";
    std::string cut_off;
    session_in(other, [&](DataState& data) {
        // A connection without a secret first, so that the other folder's own entry has a name of
        // its own (ids start at 1 in every data file).
        ASSERT_FALSE(add_connection(data, "ai", "Local", "{}", std::nullopt).is_error());
        auto const id = add_connection(data, "mail", "Gone", "{}", "app-pass-cut-off").value();
        cut_off = testing::own_entry_name(data, id);
        ASSERT_NE(cut_off, first_folders);
        cut_remove(data, id);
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

// A Remove in this folder cut off after its row went, then another data folder's first connection,
// which takes the same id, then this folder's start: the start removes what this folder's Remove
// left, and the other folder's secret, which no row of this file names, stays.
TEST_F(StartInKeyringTest, TheStartAfterACutRemoveLeavesAnotherFoldersSecretUnderTheSameId)
{
    std::int64_t cut_id = 0;
    std::string cut_off;
    session([&](DataState& data) {
        cut_id = add_connection(data, "mail", "Gone", "{}", "app-pass-cut-off").value();
        cut_off = load_connections(data).value().back().secret_ref.value();
        cut_remove(data, cut_id);
    });
    ASSERT_EQ(looked_up(cut_off), "app-pass-cut-off");
    auto const other = temp / "other";
    start_in(other, [&](StateObjects const& objects) {
        auto const id = add_connection(*objects.data, "mail", "Other", "{}", "app-pass-other-folder");
        ASSERT_FALSE(id.is_error()) << id.error().text;
        EXPECT_EQ(id.value(), cut_id);
    });

    start([&](StateObjects const&) {
        EXPECT_TRUE(testing::wait_until([&] { return looked_up(cut_off) == std::nullopt; }));
    });
    start_in(other, [&](StateObjects const& objects) {
        EXPECT_EQ(connection_secret(*objects.data, cut_id).value(), std::string("app-pass-other-folder"));
    });
}

// Data files of earlier versions: one of the version before the last (schema version 7), whose
// rows name the bare entries "connection-<id>" that every data file of the account gives, and one
// of the last version, whose rows name "connection-<id>@<identity>", a name that a connection
// given the same id again, or a copy of the file, gives too. A Remove cut off left its entry noted
// in each. At the first start each secret moves to a name of its own, the earlier names and the
// noted entry leave the keyring, another data folder's entry stays, and the mailbox still signs in
// with its password.
TEST_F(StartInKeyringTest, DataFilesOfEarlierVersionsGetNamesOfTheirOwnAtTheirFirstStartAndStillSignIn)
{
    constexpr std::string_view user = testing::AiosmtpdServer::user;
    constexpr std::string_view password = testing::AiosmtpdServer::password;
    testing::DovecotOptions options;
    options.users = { { std::string(user), std::string(password) } };
    testing::DovecotServer const dovecot(std::move(options));
    ASSERT_EQ(dovecot.failure(), "");
    testing::TestCertificates const certificates;
    ASSERT_TRUE(certificates.made());
    testing::AiosmtpdServer const smtp(certificates);
    std::ofstream(temp / "anchors.pem") << testing::read_file_bytes(dovecot.ca())
                                         << testing::read_file_bytes(certificates.ca());
    MailboxTestOptions test_options;
    test_options.tls.extra_trust_anchors = temp / "anchors.pem";
    MailConfig const mailbox { "other", std::string(user), std::string(user), std::nullopt,
        MailServer { "localhost", dovecot.tls_port(), Security::Tls },
        MailServer { "localhost", smtp.tls_port(), Security::Tls }, MailAuth::Password };
    std::string const other_folders = "connection-1@ffeeddccbbaa99887766554433221100";
    ASSERT_EQ(run_tool({ "secret-tool", "store", "--label=other", "service", service, "account", other_folders },
                  "another data folder's")
                  .exit_code,
        0);

    enum class Names {
        Bare,
        WithIdentity,
    };
    struct Case {
        char const* name;
        Names names;
    };
    for (auto const& c : { Case { "the version before the last", Names::Bare },
             Case { "the last version", Names::WithIdentity } }) {
        SCOPED_TRACE(c.name);
        auto const data_folder = temp / (c.names == Names::Bare ? "before-last" : "last");
        std::filesystem::create_directories(data_folder);
        std::vector<std::pair<std::string, std::string>> earlier_entries;
        {
            auto earlier = c.names == Names::Bare ? Database::open_file(data_folder / "welkinor.db")
                                                  : open_database(data_folder / "welkinor.db");
            ASSERT_FALSE(earlier.is_error()) << earlier.error().text;
            auto& file = earlier.value();
            if (c.names == Names::Bare) {
                ASSERT_FALSE(file.exec(testing::earlier_schema(7)).is_error());
            }
            auto const suffix = c.names == Names::Bare ? std::string() : "@" + testing::kept_data_file_id(file);
            auto const name = [&](std::int64_t id) { return fmt::format("connection-{}{}", id, suffix); };
            // As those versions stored a connection: the row, and the name of its id.
            for (auto const& [kind, config, secret] : std::vector<std::tuple<std::string, std::string, std::string>> {
                     { "mail", mail_config_json(mailbox), std::string(password) },
                     { "ai", R"({"preset":"openai","baseUrl":""})", "sk-earlier-key" } }) {
                ASSERT_FALSE(
                    file.execute("INSERT INTO connections(kind, name, config_json) VALUES (?1, ?1, ?2)", kind, config)
                        .is_error());
                auto const id = file.last_insert_rowid();
                ASSERT_FALSE(file.execute("UPDATE connections SET secret_ref = ?2 WHERE id = ?1", id, name(id)).is_error());
                earlier_entries.emplace_back(name(id), secret);
            }
            ASSERT_FALSE(set_setting(file, "keyring.entries_to_remove", fmt::format(R"(["{}"])", name(3))).is_error());
            earlier_entries.emplace_back(name(3), "app-pass-removed");
        }
        for (auto const& [entry, secret] : earlier_entries)
            ASSERT_EQ(run_tool({ "secret-tool", "store", "--label=earlier", "service", service, "account", entry }, secret)
                          .exit_code,
                0);

        start_in(data_folder, [&](StateObjects const& objects) {
            auto& data = *objects.data;
            EXPECT_TRUE(testing::wait_until([&] {
                return std::ranges::all_of(
                    earlier_entries, [&](auto const& entry) { return looked_up(entry.first) == std::nullopt; });
            }));
            auto const rows = load_connections(data).value();
            ASSERT_EQ(rows.size(), 2u);
            for (std::size_t at = 0; at < rows.size(); ++at) {
                auto const own = testing::own_entry_name(data, rows[at].id);
                EXPECT_EQ(looked_up(own), earlier_entries[at].second) << own;
            }
            EXPECT_EQ(data.db.with([](Database& db) { return get_setting(db, "keyring.entries_to_remove"); }).value(),
                std::nullopt);

            Runtime runtime;
            auto const tested = testing::run_task(runtime, test_stored_mailbox(runtime, objects.data, 1, test_options));
            ASSERT_TRUE(tested.has_value());
            ASSERT_FALSE(tested->is_error()) << tested->error().text;
            EXPECT_EQ(connection_secret(data, 2).value(), std::string("sk-earlier-key"));
        });
        EXPECT_EQ(looked_up(other_folders), std::string("another data folder's"));
    }
}

}
}
