// Loading a Microsoft mailbox: the refresh-token exchange on every load, and the rotated refresh
// token written back only into the connection that was loaded.

#include <memory>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>

#include "data/settings.h"
#include "mail/imap_test_run.h"
#include "mail/mailbox_load.h"
#include "mail_data_fixture.h"
#include "support/fake_identity_server.h"
#include "support/http_test_server.h"
#include "support/wait_until.h"

namespace welkinor {
namespace {

using testing::FakeIdentityServer;

class MicrosoftLoadTest : public testing::MailDataTest {
protected:
    void SetUp() override
    {
        MailDataTest::SetUp();
        setting("ms.client_id", "00000000-test-client");
        setting("ms.authority", identity.authority());
        identity.accept_refresh_token("M.R3_stored");
    }

    void setting(std::string_view key, std::string_view value)
    {
        data->db.with([&](Database& database) { ASSERT_FALSE(set_setting(database, key, value).is_error()); });
    }

    std::int64_t add_microsoft(std::string_view email, std::string_view token)
    {
        auto config = testing::mail_config_for(email);
        config.preset = "outlook";
        config.auth = MailAuth::Microsoft;
        return add_row("mail", mail_config_json(config), token);
    }

    Result<Mailbox> load(std::int64_t id) { return testing::finish(runtime, load_mailbox(runtime, data, id)); }

    Runtime runtime;
    FakeIdentityServer identity { testing::work_account("robin@contoso.example") };
};

TEST_F(MicrosoftLoadTest, EveryLoadExchangesTheStoredTokenAndKeepsTheRotatedOne)
{
    auto const id = add_microsoft("robin@contoso.example", "M.R3_stored");
    auto const first = load(id);
    ASSERT_FALSE(first.is_error()) << first.error().text;
    EXPECT_EQ(first.value().secret, "access-token-1");
    auto const rotated = identity.current_refresh_token();
    EXPECT_NE(rotated, "M.R3_stored");
    EXPECT_EQ(connection_secret(*data, id).value(), rotated);

    // The next load presents the rotated token, which the fake alone accepts now.
    auto const second = load(id);
    ASSERT_FALSE(second.is_error()) << second.error().text;
    auto const requests = identity.token_requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(form_decode(requests[1].body),
        (std::vector<FormField> { { "client_id", "00000000-test-client" }, { "grant_type", "refresh_token" },
            { "refresh_token", rotated },
            { "scope",
                "offline_access openid email profile https://outlook.office.com/IMAP.AccessAsUser.All "
                "https://outlook.office.com/SMTP.Send" } }));
}

TEST_F(MicrosoftLoadTest, AnAnswerWithoutANewRefreshTokenWritesNothing)
{
    auto const id = add_microsoft("robin@contoso.example", "M.R3_stored");
    identity.script({ 200, {}, R"({"access_token":"fresh","expires_in":3599})" });
    auto const loaded = load(id);
    ASSERT_FALSE(loaded.is_error()) << loaded.error().text;
    EXPECT_EQ(loaded.value().secret, "fresh");
    EXPECT_EQ(connection_secret(*data, id).value(), "M.R3_stored");
}

TEST_F(MicrosoftLoadTest, ARotatedTokenNeverReachesAReplacedConnection)
{
    auto const id = add_microsoft("robin@contoso.example", "M.R3_stored");
    // While Microsoft answers, the person removes the mailbox and adds another, which gets the
    // same id back.
    std::optional<std::int64_t> replacement;
    testing::ScriptedReply replacing;
    replacing.later = [&]() -> boost::asio::awaitable<testing::ScriptedReply> {
        EXPECT_FALSE(remove_connection_and_roles(*data, id).is_error());
        replacement = add_mailbox("other@example.org", "other-app-password");
        co_return testing::ScriptedReply { 200, {}, R"({"access_token":"fresh","refresh_token":"M.R3_rotated"})" };
    };
    identity.script(std::move(replacing));
    auto const loaded = load(id);
    ASSERT_TRUE(replacement);
    EXPECT_EQ(*replacement, id);
    ASSERT_TRUE(loaded.is_error());
    EXPECT_EQ(loaded.error().text, "that connection no longer exists");
    EXPECT_EQ(connection_secret(*data, id).value(), "other-app-password");
}

TEST_F(MicrosoftLoadTest, FailuresAreTexts)
{
    auto const id = add_microsoft("robin@contoso.example", "M.R3_withdrawn");
    auto const refused = load(id);
    ASSERT_TRUE(refused.is_error());
    // Microsoft's refusal in one sentence: a Microsoft mailbox has no app password to check.
    EXPECT_EQ(refused.error().text,
        "Microsoft no longer accepts Welkinor's sign-in for this mailbox. Remove it under Your mail and sign in again.");
    EXPECT_EQ(refused.error().text.find("M.R3_withdrawn"), std::string::npos);
    EXPECT_EQ(connection_secret(*data, id).value(), "M.R3_withdrawn");

    ASSERT_FALSE(store->remove(connection_entry_name(id)).is_error());
    EXPECT_EQ(load(id).error().text, "the Microsoft sign-in is missing from the keychain: remove the mailbox and sign in again");

    setting("ms.client_id", " ");
    EXPECT_EQ(load(id).error().text, "this copy of Welkinor has no Microsoft sign-in built in");
}

TEST_F(MicrosoftLoadTest, AnEmptyRefreshTokenInTheAnswerKeepsTheStoredOne)
{
    auto const id = add_microsoft("robin@contoso.example", "M.R3_stored");
    identity.script({ 200, {}, R"({"access_token":"fresh","refresh_token":"","expires_in":3599})" });
    auto const loaded = load(id);
    ASSERT_FALSE(loaded.is_error()) << loaded.error().text;
    EXPECT_EQ(loaded.value().secret, "fresh");
    EXPECT_EQ(connection_secret(*data, id).value(), "M.R3_stored");
}

asio::awaitable<void> load_into(Runtime& runtime, std::shared_ptr<DataState> data, std::int64_t id,
    std::shared_ptr<std::mutex> mutex, std::shared_ptr<std::vector<Result<Mailbox>>> loads)
{
    auto loading = load_mailbox(runtime, data, id);
    auto loaded = co_await std::move(loading);
    std::scoped_lock lock(*mutex);
    loads->push_back(std::move(loaded));
}

// Six sends at once present the stored token once: Microsoft accepts each refresh token only once,
// so each further refresh of it would be refused.
TEST_F(MicrosoftLoadTest, LoadsAtOnceShareOneRefresh)
{
    auto const id = add_microsoft("robin@contoso.example", "M.R3_stored");
    testing::ReplyGate gate;
    identity.script(gate.held({ 200, { { "Content-Type", "application/json" } },
        R"({"access_token":"at-shared","refresh_token":"M.R3_next","expires_in":3599})" }));
    // From the first answer on, the stored token is spent; only the one it rotates to is taken.
    identity.accept_refresh_token("M.R3_next");

    auto mutex = std::make_shared<std::mutex>();
    auto loads = std::make_shared<std::vector<Result<Mailbox>>>();
    for (int i = 0; i < 6; ++i)
        spawn(runtime, "a send's load", load_into(runtime, data, id, mutex, loads));
    ASSERT_TRUE(testing::wait_until([&] { return !identity.token_requests().empty(); }));
    gate.release();
    ASSERT_TRUE(testing::wait_until([&] {
        std::scoped_lock lock(*mutex);
        return loads->size() == 6;
    }));

    for (auto const& loaded : *loads)
        EXPECT_FALSE(loaded.is_error()) << loaded.error().text;
    std::size_t presented_stored = 0;
    for (auto const& request : identity.token_requests()) {
        for (auto const& [name, value] : form_decode(request.body))
            presented_stored += name == "refresh_token" && value == "M.R3_stored" ? 1 : 0;
    }
    EXPECT_EQ(presented_stored, 1u);
    EXPECT_NE(connection_secret(*data, id).value(), "M.R3_stored");
}

}
}
