/*
 * Tests load_mailbox, which picks the stored mail connection to use and reads its settings and
 * secret. The fixture's load runs one load_mailbox task to its end on the fixture's runtime and
 * data and returns its Result, and load_error expects a failure and returns its text. The cases
 * cover picking the first mail row or a named one, rows of another kind or ids that do not exist,
 * damaged settings JSON, a missing secret or failing store, a Microsoft mailbox without a client
 * id, and a mailbox replaced while its secret is read, which needs the hooked store that
 * LoadReplacedMailboxTest's SetUp puts in the data.
 */
#include <gtest/gtest.h>

#include "data/settings.h"
#include "mail/mailbox_load.h"
#include "mail_data_fixture.h"
#include "store_with_read_hook.h"
#include "support/run_task.h"

namespace welkinor {
namespace {

class LoadMailboxTest : public testing::MailDataTest {
protected:
    Result<Mailbox> load(std::optional<std::int64_t> id)
    {
        // run_task gives an empty optional when the task does not finish; that case becomes an
        // Error, so every caller gets a single Result to check.
        auto loaded = testing::run_task(runtime, load_mailbox(runtime, data, id));
        if (!loaded)
            return Error { "the load did not finish" };
        return std::move(*loaded);
    }

    std::string load_error(std::optional<std::int64_t> id)
    {
        auto const loaded = load(id);
        EXPECT_TRUE(loaded.is_error());
        // EXPECT_TRUE lets the test go on after a wrong success; the empty string then fails the
        // caller's comparison with the expected text.
        return loaded.is_error() ? loaded.error().text : "";
    }

    Runtime runtime;
};

TEST_F(LoadMailboxTest, TakesTheFirstMailConnectionOrTheOneNamed)
{
    // The "ai" row takes the lowest id, so picking without an id must skip rows of other kinds and
    // still land on `first`.
    add_row("ai", R"({"preset":"openai","baseUrl":""})", "key");
    auto const first = add_mailbox("first@example.org", "first-password");
    auto const second = add_mailbox("second@example.org", "second-password");

    auto const any = load(std::nullopt);
    ASSERT_FALSE(any.is_error()) << any.error().text;
    EXPECT_EQ(any.value().id, first);
    EXPECT_EQ(any.value().config, testing::mail_config_for("first@example.org"));
    EXPECT_EQ(any.value().secret, "first-password");

    auto const named = load(second);
    ASSERT_FALSE(named.is_error()) << named.error().text;
    EXPECT_EQ(named.value().id, second);
    EXPECT_EQ(named.value().config.email, "second@example.org");
    EXPECT_EQ(named.value().secret, "second-password");
}

TEST_F(LoadMailboxTest, NoMailboxOrNotAMailbox)
{
    EXPECT_EQ(load_error(std::nullopt), "No mailbox is connected yet. Add one under Your mail.");
    auto const ai = add_row("ai", R"({"preset":"openai","baseUrl":""})", "key");
    EXPECT_EQ(load_error(std::nullopt), "No mailbox is connected yet. Add one under Your mail.");
    EXPECT_EQ(load_error(ai), fmt::format("mailbox #{} is not connected any more", ai));
    auto const mail = add_mailbox("ann@example.org");
    // mail + 1000 is an id past every row added here, so it reads as a mailbox that is gone.
    EXPECT_EQ(load_error(mail + 1000), fmt::format("mailbox #{} is not connected any more", mail + 1000));
    // "MAIL" is not the kind `mail`.
    auto const shouting = add_row("MAIL", mail_config_json(testing::mail_config_for("x@example.org")), "pw");
    EXPECT_EQ(load_error(shouting), fmt::format("mailbox #{} is not connected any more", shouting));
}

TEST_F(LoadMailboxTest, StoredConfigWithoutAuthIsAPasswordMailbox)
{
    auto const id = add_row("mail",
        R"({"preset":"other","email":"ann@example.org","username":"ann",)"
        R"("imap":{"host":"localhost","port":1143,"security":"plain"},)"
        R"("smtp":{"host":"localhost","port":2525,"security":"plain"}})",
        "secret");
    auto const loaded = load(id);
    ASSERT_FALSE(loaded.is_error()) << loaded.error().text;
    EXPECT_EQ(loaded.value().config.auth, MailAuth::Password);
    EXPECT_EQ(loaded.value().config.display_name, std::nullopt);
    EXPECT_EQ(loaded.value().secret, "secret");
}

TEST_F(LoadMailboxTest, DamagedSettingsNameTheReadersFault)
{
    auto config = mail_config_json(testing::mail_config_for("ann@example.org"));
    // The quoted "password" is exactly 10 characters, so the auth value is replaced whole by
    // "Microsoft"; the expected error lists `microsoft`, so the match is case-sensitive.
    config.replace(config.find("\"password\""), 10, "\"Microsoft\"");
    auto const capital = add_row("mail", config, "secret");
    EXPECT_TRUE(load_error(capital).starts_with(
        "the saved mailbox settings are damaged (unknown variant `Microsoft`, expected `password` or `microsoft` at "
        "line 1 column "));
    auto const broken = add_row("mail", R"({"preset":"other"})", "secret");
    EXPECT_TRUE(load_error(broken).starts_with("the saved mailbox settings are damaged (missing field `email` at line"));
    // Without an id the damaged first mailbox is reported, not skipped.
    EXPECT_TRUE(load_error(std::nullopt).starts_with("the saved mailbox settings are damaged (unknown variant"));
}

TEST_F(LoadMailboxTest, MissingSecretOrFailingStore)
{
    auto const id = add_mailbox("ann@example.org");
    // The row stays but its keychain entry is gone, which the load reports as a missing password
    // rather than a missing mailbox.
    ASSERT_FALSE(store->remove(testing::own_entry_name(*data, id)).is_error());
    EXPECT_EQ(load_error(id), "the mailbox password is missing from the keychain: connect the mailbox again");

    auto const other = add_mailbox("bob@example.org");
    // Once the store fails, the load returns the store's own error text unchanged.
    store->fail_with(Error { "the keyring is locked" });
    EXPECT_EQ(load_error(other), "the keyring is locked");
}

TEST_F(LoadMailboxTest, MicrosoftMailboxNeedsTheClientIdFirst)
{
    auto config = testing::mail_config_for("ann@outlook.com");
    config.auth = MailAuth::Microsoft;
    // A Microsoft row stored with no secret: without a client id the load fails on that first, and
    // a client id of only spaces and tabs counts as none.
    auto const id = add_row("mail", mail_config_json(config), std::nullopt);
    EXPECT_EQ(load_error(id), "this copy of Welkinor has no Microsoft sign-in built in");
    ASSERT_FALSE(save_setting(*data, "ms.client_id", "  \t ").is_error());
    EXPECT_EQ(load_error(id), "this copy of Welkinor has no Microsoft sign-in built in");

    ASSERT_FALSE(save_setting(*data, "ms.client_id", "client-id").is_error());
    EXPECT_EQ(load_error(id), "the Microsoft sign-in is missing from the keychain: sign in with Microsoft again under Your mail");
}

// The secret is read after the row: a mailbox removed in between, whose id another mailbox took,
// must not load as the old row's settings with the new mailbox's password.
class LoadReplacedMailboxTest : public LoadMailboxTest {
protected:
    // The data sits on disk with the hooked store as its secret store, so the secret read in
    // load_mailbox goes through the hook.
    void SetUp() override { data = testing::make_test_data_state(temp.path(), testing::DataFile::OnDisk, hooked); }

    std::shared_ptr<testing::StoreWithReadHook> hooked = std::make_shared<testing::StoreWithReadHook>();
};

TEST_F(LoadReplacedMailboxTest, AMailboxReplacedWhileItsSecretIsReadIsNotLoaded)
{
    auto const sam = add_mailbox("sam@example.org", "sam-password");
    std::int64_t office = 0;
    // The hook runs once, on the first read of sam's entry: sam is deleted and a new mailbox is
    // added in its place, which takes the same id.
    hooked->on_first_read(testing::own_entry_name(*data, sam), [&] {
        ASSERT_FALSE(delete_connection(*data, sam).is_error());
        office = add_mailbox("office@example.org", "office-password");
    });
    EXPECT_EQ(load_error(sam), fmt::format("mailbox #{} is not connected any more", sam));
    // Checked after the load because `office` is only set once the hook has run.
    ASSERT_EQ(office, sam);

    // Read again, the id is the new mailbox's, with its own settings and password.
    auto const loaded = load(sam);
    ASSERT_FALSE(loaded.is_error()) << loaded.error().text;
    EXPECT_EQ(loaded.value().config.email, "office@example.org");
    EXPECT_EQ(loaded.value().secret, "office-password");
}

}
}
