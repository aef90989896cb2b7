// A mailbox whose password the real keyring has lost, connected again from the mail card with
// only its address and a password, against a real Dovecot and a real aiosmtpd.

#include <gtest/gtest.h>

#include "data/connections.h"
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

    std::string const service = testing::per_test_service_name();
};

TEST_F(MailboxReconnectTest, ALostPasswordIsStoredAgainUnderTheSameConnectionAfterASignIn)
{
    ASSERT_NO_FATAL_FAILURE(start());
    auto const added = add(entered(user));
    ASSERT_FALSE(added.is_error()) << added.error().text;
    auto const id = added.value()["id"].get<std::int64_t>();
    auto const entry = connection_entry_name(id);
    ASSERT_EQ(testing::secret_tool_lookup(service, entry), std::string(password));

    // With the password in the keyring, the answer is the one it always was.
    auto const present = add(entered(user));
    ASSERT_TRUE(present.is_error());
    EXPECT_EQ(present.error().text, fmt::format("{} is already connected. Remove it first to change its password.", user));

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
                    "localhost, port {}: Authentication failed.)",
            dovecot->tls_port()));
    EXPECT_EQ(testing::secret_tool_lookup(service, entry), std::nullopt);

    auto const blank = add(typed(user, "   "));
    ASSERT_TRUE(blank.is_error());
    EXPECT_EQ(blank.error().text, "Paste the app password first.");

    // The right one, typed with the address in capitals, goes back under the same connection.
    auto const again = add(typed("ROBIN@example.test", fmt::format(" {} ", password)));
    ASSERT_FALSE(again.is_error()) << again.error().text;
    EXPECT_EQ(json::dump(again.value()),
        fmt::format(R"({{"id":{},"report":{{"inboxMessages":0,"sentFolder":"Sent","sentFolderLabel":"Sent","canMove":true}}}})", id));
    EXPECT_EQ(testing::secret_tool_lookup(service, entry), std::string(password));
    auto const rows = load_connections(*data).value();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].config_json, mail_config_json(config()));
    auto const tested = test_stored(id);
    ASSERT_FALSE(tested.is_error()) << tested.error().text;
}

}
}
