// Loading a Microsoft mailbox: the refresh-token exchange on every load, and the rotated refresh
// token written back only into the connection that was loaded.

#include <condition_variable>
#include <filesystem>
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

    // The next refresh answers only once the gate opens, rotating the stored token to "M.R3_next",
    // which the fake alone takes from then on.
    void hold_refresh(testing::ReplyGate const& gate)
    {
        identity.script(gate.held({ 200, { { "Content-Type", "application/json" } },
            R"({"access_token":"at-shared","refresh_token":"M.R3_next","expires_in":3599})" }));
        identity.accept_refresh_token("M.R3_next");
    }

    // A load as a task of its own; its outcome joins `loads`.
    void start_load(std::int64_t id, char const* name);
    bool loads_finished(std::size_t count)
    {
        return testing::wait_until([&] {
            std::scoped_lock lock(*loads_mutex);
            return loads->size() == count;
        });
    }

    std::shared_ptr<std::mutex> loads_mutex = std::make_shared<std::mutex>();
    std::shared_ptr<std::vector<Result<Mailbox>>> loads = std::make_shared<std::vector<Result<Mailbox>>>();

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

// Microsoft keeps the refresh token it was shown: the answer has none of its own. The next load
// asks Microsoft again with that token, so a sign-in withdrawn right after a successful load is
// refused by the very next one, never vouched for by the access token the earlier one got.
TEST_F(MicrosoftLoadTest, AnAnswerWithoutANewRefreshTokenWritesNothingAndTheNextLoadAsksAgain)
{
    auto const id = add_microsoft("robin@contoso.example", "M.R3_stored");
    for (auto const* token : { "fresh", "fresher" }) {
        identity.script({ 200, {}, fmt::format(R"({{"access_token":"{}","expires_in":3599}})", token) });
        auto const loaded = load(id);
        ASSERT_FALSE(loaded.is_error()) << loaded.error().text;
        EXPECT_EQ(loaded.value().secret, token);
        EXPECT_EQ(connection_secret(*data, id).value(), "M.R3_stored");
    }

    identity.script(testing::token_error_reply(400, "invalid_grant", "AADSTS50173: The grant was revoked."));
    auto const withdrawn = load(id);
    ASSERT_TRUE(withdrawn.is_error());
    EXPECT_EQ(withdrawn.error().text, ms_refresh_refused_text);
    EXPECT_EQ(identity.token_requests().size(), 3u);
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
        "Microsoft no longer accepts Welkinor's sign-in for this mailbox. Sign in with Microsoft again under Your mail.");
    EXPECT_EQ(refused.error().text.find("M.R3_withdrawn"), std::string::npos);
    EXPECT_EQ(connection_secret(*data, id).value(), "M.R3_withdrawn");

    ASSERT_FALSE(store->remove(testing::own_entry_name(*data, id)).is_error());
    EXPECT_EQ(load(id).error().text, "the Microsoft sign-in is missing from the keychain: sign in with Microsoft again under Your mail");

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

void MicrosoftLoadTest::start_load(std::int64_t id, char const* name)
{
    spawn(runtime, name, load_into(runtime, data, id, loads_mutex, loads));
}

// A credential store whose next read, once armed, takes the secret and then waits for a release
// before it answers: a load that has read the stored token but not yet asked for its refresh.
class HeldReadStore final : public SecretStore {
public:
    Result<void> set(std::string_view entry, std::string_view secret) override { return m_store.set(entry, secret); }
    Result<void> remove(std::string_view entry) override { return m_store.remove(entry); }
    Result<std::vector<std::string>> entry_names() override { return m_store.entry_names(); }
    Result<std::optional<std::string>> get(std::string_view entry) override
    {
        auto read = m_store.get(entry);
        std::unique_lock lock(m_mutex);
        if (!m_armed)
            return read;
        m_armed = false;
        m_holding = true;
        m_changed.wait(lock, [&] { return !m_holding; });
        return read;
    }

    void hold_next_read()
    {
        std::scoped_lock lock(m_mutex);
        m_armed = true;
    }
    bool holding() const
    {
        std::scoped_lock lock(m_mutex);
        return m_holding;
    }
    void release()
    {
        {
            std::scoped_lock lock(m_mutex);
            m_holding = false;
        }
        m_changed.notify_all();
    }

private:
    MemorySecretStore m_store;
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_armed { false };
    bool m_holding { false };
};

// Six sends at once present the stored token once: Microsoft accepts each refresh token only once,
// so each further refresh of it would be refused.
TEST_F(MicrosoftLoadTest, LoadsAtOnceShareOneRefresh)
{
    auto const id = add_microsoft("robin@contoso.example", "M.R3_stored");
    testing::ReplyGate gate;
    // From the first answer on, the stored token is spent; only the one it rotates to is taken.
    hold_refresh(gate);
    for (int i = 0; i < 6; ++i)
        start_load(id, "a send's load");
    ASSERT_TRUE(testing::wait_until([&] { return !identity.token_requests().empty(); }));
    gate.release();
    ASSERT_TRUE(loads_finished(6));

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

// A load that read the stored token while its refresh was under way takes that refresh's outcome
// even when it comes to ask after the refresh has ended and rotated the token: the token it read
// is spent. A load that begins afterwards reads the rotated token and asks with that.
TEST_F(MicrosoftLoadTest, ALoadThatReadTheTokenDuringARefreshJoinsItAfterItEnded)
{
    auto held = std::make_shared<HeldReadStore>();
    std::filesystem::create_directories(temp.path() / "held");
    data = testing::make_test_data_state(temp.path() / "held", testing::DataFile::OnDisk, held);
    setting("ms.client_id", "00000000-test-client");
    setting("ms.authority", identity.authority());
    auto const id = add_microsoft("robin@contoso.example", "M.R3_stored");
    testing::ReplyGate gate;
    hold_refresh(gate);
    start_load(id, "the first load");
    ASSERT_TRUE(testing::wait_until([&] { return !identity.token_requests().empty(); }));
    held->hold_next_read();
    start_load(id, "a load reading during the refresh");
    ASSERT_TRUE(testing::wait_until([&] { return held->holding(); }));
    gate.release();
    ASSERT_TRUE(loads_finished(1));
    EXPECT_EQ(connection_secret(*data, id).value(), "M.R3_next");
    held->release();
    ASSERT_TRUE(loads_finished(2));
    for (auto const& loaded : *loads) {
        ASSERT_FALSE(loaded.is_error()) << loaded.error().text;
        EXPECT_EQ(loaded.value().secret, "at-shared");
    }
    EXPECT_EQ(identity.token_requests().size(), 1u);

    start_load(id, "a later load");
    ASSERT_TRUE(loads_finished(3));
    ASSERT_FALSE(loads->back().is_error()) << loads->back().error().text;
    auto const requests = identity.token_requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(testing::form_value(testing::form_fields(requests[1].body), "refresh_token"), "M.R3_next");
}

}
}
