// A mailbox whose password the real keyring has lost, connected again from the mail card with
// only its address and a password, and one whose password another data folder's start must not
// take, against a real Dovecot and a real aiosmtpd.

#include <gtest/gtest.h>

#include "data/connections.h"
#include "data/orphaned_connection_secrets.h"
#include "mail_servers_fixture.h"
#include "platform/secret_store_libsecret.h"
#include "support/keyring_session.h"

namespace welkinor {
namespace {

::testing::Environment* const keyring_environment
    = ::testing::AddGlobalTestEnvironment(new testing::KeyringSessionEnvironment(testing::KeyringDaemon::Unlocked));

class MailboxReconnectTest : public testing::MailServersTest {
protected:
    void SetUp() override
    {
        data = testing::make_test_data_state(temp.path(), testing::DataFile::OnDisk, std::make_shared<LibsecretStore>(service));
    }

    // Only the address and a password: the server fields stay empty, as after the form was opened afresh.
    NewMailbox typed(std::string_view email, std::string_view password_) const
    {
        return NewMailbox { "other", std::string(email), std::string(password_), std::nullopt, std::nullopt, std::nullopt,
            std::nullopt };
    }

    Result<json::OrderedJson> test_stored(std::int64_t id)
    {
        return testing::finish(runtime, test_stored_mailbox(runtime, data, id, test_options));
    }

    // Server fields that reach nothing: a sign-in that used them could never pass.
    NewMailbox typed_with_servers_elsewhere(std::string_view password_) const
    {
        auto mailbox = typed(user, password_);
        mailbox.imap = MailServer { "imap.invalid", 1, Security::Tls };
        mailbox.smtp = MailServer { "smtp.invalid", 1, Security::Tls };
        return mailbox;
    }

    // The reply of a sign-in again to connection `id`, whose inbox is empty.
    static std::string signed_in_again(std::int64_t id)
    {
        return fmt::format(
            R"({{"id":{},"report":{{"inboxMessages":0,"sentFolder":"Sent","sentFolderLabel":"Sent","canMove":true}},"reconnected":true}})",
            id);
    }

    // Starts the servers and connects the mailbox; its id, 0 when either failed.
    std::int64_t first_connection()
    {
        start();
        if (HasFatalFailure())
            return 0;
        auto const added = add(entered(user));
        EXPECT_FALSE(added.is_error()) << added.error().text;
        return added.is_error() ? 0 : added.value()["id"].get<std::int64_t>();
    }

    std::string const service = testing::per_test_service_name();
};

TEST_F(MailboxReconnectTest, ALostPasswordIsStoredAgainUnderTheSameConnectionAfterASignIn)
{
    auto const id = first_connection();
    ASSERT_NE(id, 0);
    auto const entry = testing::own_entry_name(*data, id);
    ASSERT_EQ(testing::secret_tool_lookup(service, entry), std::string(password));

    // With the password in the keyring, the same address signs in to the same connection.
    auto const present = add(entered(user));
    ASSERT_FALSE(present.is_error()) << present.error().text;
    EXPECT_EQ(present.value()["id"], id);
    EXPECT_EQ(present.value()["reconnected"], true);

    ASSERT_FALSE(data->secrets->remove(entry).is_error());
    ASSERT_EQ(testing::secret_tool_lookup(service, entry), std::nullopt);
    auto const missing = test_stored(id);
    ASSERT_TRUE(missing.is_error());
    EXPECT_EQ(missing.error().text, "the mailbox password is missing from the keychain: connect the mailbox again");

    // A wrong password signs in to the stored servers, is refused there and is not kept.
    auto const wrong = add(typed(user, "wrong-password"));
    ASSERT_TRUE(wrong.is_error());
    EXPECT_EQ(wrong.error().text,
        fmt::format("The mail server refused the sign-in. Check the address and the app password. (IMAP server "
                    "localhost:{}: Authentication failed.)",
            dovecot->tls_port()));
    EXPECT_EQ(testing::secret_tool_lookup(service, entry), std::nullopt);

    auto const blank = add(typed(user, "   "));
    ASSERT_TRUE(blank.is_error());
    EXPECT_EQ(blank.error().text, "Paste the app password first.");

    // The right one, typed with the address in capitals, goes back under the same connection.
    auto const again = add(typed("ROBIN@example.test", fmt::format(" {} ", password)));
    ASSERT_FALSE(again.is_error()) << again.error().text;
    EXPECT_EQ(json::dump(again.value()), signed_in_again(id));
    EXPECT_EQ(testing::secret_tool_lookup(service, entry), std::string(password));
    auto const rows = load_connections(*data).value();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].config_json, mail_config_json(config()));
    auto const tested = test_stored(id);
    ASSERT_FALSE(tested.is_error()) << tested.error().text;
}

TEST_F(MailboxReconnectTest, ANewPasswordReplacesThePresentOneUnderTheSameConnectionOnlyWhenTheStoredServersTakeIt)
{
    auto const id = first_connection();
    ASSERT_NE(id, 0);
    auto const entry = testing::own_entry_name(*data, id);
    auto const before = load_connections(*data).value();
    ASSERT_EQ(before.size(), 1u);
    // The keyring holds an app password the person has since replaced at the provider.
    ASSERT_FALSE(data->secrets->set(entry, "revoked-password").is_error());
    auto const stale = test_stored(id);
    ASSERT_TRUE(stale.is_error());

    // A wrong one is refused by the stored IMAP server, never by the typed one, and changes nothing.
    auto const wrong = add(typed_with_servers_elsewhere("wrong-password"));
    ASSERT_TRUE(wrong.is_error());
    EXPECT_EQ(wrong.error().text,
        fmt::format("The mail server refused the sign-in. Check the address and the app password. (IMAP server "
                    "localhost:{}: Authentication failed.)",
            dovecot->tls_port()));
    EXPECT_EQ(testing::secret_tool_lookup(service, entry), std::string("revoked-password"));

    // The new one replaces it under the same connection, with the stored settings as they were.
    auto const again = add(typed_with_servers_elsewhere(password));
    ASSERT_FALSE(again.is_error()) << again.error().text;
    EXPECT_EQ(json::dump(again.value()), signed_in_again(id));
    EXPECT_EQ(testing::secret_tool_lookup(service, entry), std::string(password));
    auto const after = load_connections(*data).value();
    ASSERT_EQ(after.size(), 1u);
    EXPECT_EQ(identity_of(after[0]), identity_of(before[0]));
    EXPECT_EQ(after[0].config_json, before[0].config_json);
    auto const tested = test_stored(id);
    ASSERT_FALSE(tested.is_error()) << tested.error().text;
}

// A mailbox connected through Sign in with Microsoft has no password: whatever is typed for its
// address, the answer says to sign in again and the sign-in stored stays as it was. Dovecot would take the typed password, so only the refusal stops the add.
TEST_F(MailboxReconnectTest, APasswordForAMicrosoftMailboxIsRefusedWithTheWayToSignInAgain)
{
    start();
    ASSERT_FALSE(HasFatalFailure());
    auto microsoft = config();
    microsoft.preset = "outlook";
    microsoft.auth = MailAuth::Microsoft;
    auto const id = add_connection(*data, "mail", user, mail_config_json(microsoft), "microsoft-refresh-token");
    ASSERT_FALSE(id.is_error()) << id.error().text;
    auto const entry = testing::own_entry_name(*data, id.value());
    auto const before = load_connections(*data).value();

    auto outlook = typed(user, password);
    outlook.preset = "outlook";
    struct Case {
        char const* name;
        NewMailbox mailbox;
    };
    Case const cases[] {
        { "the servers that take the password", entered(user) },
        { "the address in capitals, no servers", typed("ROBIN@example.test", password) },
        { "the Outlook preset", outlook },
    };
    for (auto const& test : cases) {
        SCOPED_TRACE(test.name);
        auto const refused = add(test.mailbox);
        ASSERT_TRUE(refused.is_error());
        EXPECT_EQ(refused.error().text,
            "robin@example.test is connected through Sign in with Microsoft, which needs no password. To renew its "
            "sign-in, sign in with Microsoft again under Your mail.");
        EXPECT_EQ(testing::secret_tool_lookup(service, entry), std::string("microsoft-refresh-token"));
        auto const after = load_connections(*data).value();
        ASSERT_EQ(after.size(), 1u);
        EXPECT_EQ(identity_of(after[0]), identity_of(before[0]));
        EXPECT_EQ(after[0].config_json, before[0].config_json);
    }
}

// The keyring belongs to the whole account: the start of another data folder (another
// XDG_DATA_HOME, or this one moved aside for a fresh start and put back later) leaves this
// mailbox's password, so its test still signs in.
TEST_F(MailboxReconnectTest, ItsTestStillFindsThePasswordAfterAStartWithAnotherDataFolder)
{
    auto const id = first_connection();
    ASSERT_NE(id, 0);
    testing::TempDir const other_folder;
    auto const other = testing::make_test_data_state(
        other_folder.path(), testing::DataFile::OnDisk, std::make_shared<LibsecretStore>(service));

    remove_orphaned_connection_secrets(*other);

    EXPECT_EQ(testing::secret_tool_lookup(service, testing::own_entry_name(*data, id)), std::string(password));
    auto const tested = test_stored(id);
    ASSERT_FALSE(tested.is_error()) << tested.error().text;
    EXPECT_EQ(json::dump(tested.value()),
        R"({"inboxMessages":0,"sentFolder":"Sent","sentFolderLabel":"Sent","canMove":true})");
}

// Two data folders of one account (another XDG_DATA_HOME, or this one moved aside for a fresh
// start and put back later): the other folder's first connections take the ids this folder's have,
// whichever kind comes first, and still leave this mailbox's password where its test finds it.
TEST_F(MailboxReconnectTest, AnotherDataFoldersFirstConnectionsLeaveThisMailboxSigningIn)
{
    auto const id = first_connection();
    ASSERT_NE(id, 0);
    // The other folder's mailbox is another account, with a password of its own on a server of its own.
    testing::DovecotOptions options;
    options.users = { { "sam@example.test", "sam-password-elsewhere" } };
    testing::DovecotServer const other_server(std::move(options));
    ASSERT_EQ(other_server.failure(), "");
    auto other_mailbox = config();
    other_mailbox.email = other_mailbox.username = "sam@example.test";
    other_mailbox.imap.port = other_server.tls_port();

    struct Added {
        char const* kind;
        std::string config;
        char const* secret;
    };
    Added const ai_key { "ai", R"({"preset":"openai","baseUrl":""})", "sk-other-folder" };
    Added const mailbox { "mail", mail_config_json(other_mailbox), "sam-password-elsewhere" };
    for (auto const& adds : { std::vector<Added> { ai_key, mailbox }, std::vector<Added> { mailbox, ai_key } }) {
        SCOPED_TRACE(fmt::format("{} first", adds.front().kind));
        testing::TempDir const other_folder;
        auto const other = testing::make_test_data_state(
            other_folder.path(), testing::DataFile::OnDisk, std::make_shared<LibsecretStore>(service));
        std::vector<std::int64_t> ids;
        for (auto const& added : adds) {
            auto const other_id = add_connection(*other, added.kind, added.kind, added.config, added.secret);
            ASSERT_FALSE(other_id.is_error()) << other_id.error().text;
            ids.push_back(other_id.value());
        }
        ASSERT_EQ(ids.front(), id);

        auto const tested = test_stored(id);
        ASSERT_FALSE(tested.is_error()) << tested.error().text;
        for (std::size_t at = 0; at < adds.size(); ++at)
            EXPECT_EQ(connection_secret(*other, ids[at]).value(), std::string(adds[at].secret)) << adds[at].kind;
    }
}

}
}
